"""Ospiti veri a cui un comando prova a fare danno, o che si fermano da
fuori.  Se si guastano mentre eseguono il comando (qemu ucciso da fuori,
l'agente ucciso dentro, solo dove il comando gira come root, che puo'
farlo), chi aspetta il comando deve saperlo subito, non allo scadere della
sua attesa, con la causa e la console dell'ospite.  Chi ha avviato
l'ospite, ucciso con SIGKILL durante l'avvio o durante il comando, non
lascia qemu acceso; fermato con SIGTERM o ^C, anche due volte, prima ferma
l'ospite, che non perde nulla di cio' che il comando ha scritto.  Il kernel e l'initramfs,
che nell'ospite girano da root, il comando non li puo' cambiare.

Uso: ospite_guasto.py CARTELLA_OSPITE CONDIVISA

Il fattore delle attese, come ogni prova, e' ORDINA_FATTORE_ATTESE
dell'ambiente, quello della strada dell'ospite (10 a riposo), che
ospite.py riceve anche lui (--fattore).

La cartella corrente deve stare in CONDIVISA.
"""

import collections
import contextlib
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import aiuti

sys.path.insert(0, str(aiuti.OSPITE.parent))
import ospite  # noqa: E402

# Quanto il cliente aspetta il comando: molto piu' di quanto serve a vedere
# il guasto, cosi' un guasto visto solo allo scadere si riconosce.
ATTESA_COMANDO = 900
# Quanto qemu puo' metterci a finire dopo il suo genitore, e a partire, a
# riposo (aiuti.attesa).
ATTESA_FINE = 30
QEMU = shutil.which("qemu-system-x86_64")


# Un cliente fermato da fuori: con quale segnale, se a tutto il suo gruppo
# (come ^C da un terminale) e quante volte.
Fermata = collections.namedtuple("Fermata", "nome segnale al_gruppo volte")


def figli(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as file:
        return [int(figlio) for figlio in file.read().split()]


def uccidi(fine):
    with contextlib.suppress(ProcessLookupError):
        signal.pidfd_send_signal(fine, signal.SIGKILL)


class OspiteGuasto(unittest.TestCase):
    cartella = condivisa = None

    def ospite(self):
        return aiuti.ospite(self.cartella, ATTESA_COMANDO)

    def setUp(self):
        self.corse = []
        self.addCleanup(lambda: [shutil.rmtree(c, ignore_errors=True) for c in self.corse])

    def cliente(self, comando, cartella=None):
        """ospite.py con comando, nella cartella (quella corrente, se
        manca), in un gruppo di processi suo, come da un terminale; alla
        fine della prova, il cliente e' finito e la corsa che il suo qemu
        ha lasciato e' tolta."""
        # Fuori dal gruppo della prova non riceve i segnali di chi la
        # ferma (ctest, ^C): riceve SIGTERM quando la prova finisce, e ferma
        # il suo ospite.
        cliente = subprocess.Popen(
            [*self.ospite(), self.condivisa, "--", "sh", "-c", comando],
            cwd=cartella, env=aiuti.ambiente_senza_wine(), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0,
            preexec_fn=lambda genitore=os.getpid(): ospite.muori_con_il_genitore(
                genitore, signal.SIGTERM))
        self.addCleanup(cliente.communicate)
        self.addCleanup(cliente.kill)
        return cliente

    def qemu_di(self, cliente):
        """Il pid del qemu del cliente, una volta avviato; la sua cartella
        corrente e' la corsa."""
        scadenza = time.monotonic() + aiuti.attesa(ATTESA_FINE)
        while time.monotonic() < scadenza:
            for figlio in figli(cliente.pid):
                with contextlib.suppress(OSError):
                    if os.readlink(f"/proc/{figlio}/exe") == os.path.realpath(QEMU):
                        # Se la prova fallisce, qemu non resta acceso.
                        fine = os.pidfd_open(figlio)
                        self.addCleanup(os.close, fine)
                        self.addCleanup(uccidi, fine)
                        corsa = os.readlink(f"/proc/{figlio}/cwd")
                        self.assertTrue(os.path.basename(corsa).startswith("corsa-"), corsa)
                        self.corse.append(corsa)
                        return figlio
            self.assertIsNone(cliente.poll(), "il cliente e' finito prima di qemu")
            time.sleep(0.05)
        self.fail(f"il cliente non ha avviato qemu in {aiuti.attesa(ATTESA_FINE):g} s")

    def avvia(self, comando, cartella=None):
        """ospite.py con comando, che scrive una riga quando gira e poi
        aspetta una riga dallo standard input (avanti()); torna quando l'ha
        scritta, con il processo del cliente e il pid di qemu."""
        cliente = self.cliente(f"echo gira; read riga; {comando}; exec sleep 3600", cartella)
        if cliente.stdout.readline() != "gira\n":
            cliente.kill()
            self.fail(f"il comando non e' partito: {cliente.communicate()[1]}")
        return cliente, self.qemu_di(cliente)

    @staticmethod
    def avanti(cliente):
        cliente.stdin.write("via\n")
        cliente.stdin.flush()

    def test_chi_aspetta_lo_sa_subito(self):
        casi = [("qemu ucciso da fuori", "true", True),
                ("l'agente ucciso dentro", "kill -9 $PPID", False)]
        for nome, comando, uccidi_qemu in casi:
            with self.subTest(nome):
                if not uccidi_qemu and os.getuid() != 0:
                    self.skipTest("solo root puo' uccidere l'agente, che gira come root")
                cliente, qemu = self.avvia(comando)
                if uccidi_qemu:
                    os.kill(qemu, signal.SIGKILL)
                else:
                    self.avanti(cliente)
                _, errore = cliente.communicate()
                self.assertNotEqual(cliente.returncode, 0)
                self.assertIn("ospite: qemu e' finito prima della fine del comando", errore)
                self.assertNotIn("non e' finito in", errore)
                self.assertIn("console.log", errore)
                self.assertIn("init-ordina: pronto", errore)
                if not uccidi_qemu:
                    self.assertIn("init-ordina: l'agente e' finito con 137", errore)
                self.assertFalse(os.path.exists(f"/proc/{qemu}"), "qemu e' rimasto")

    def test_il_comando_non_cambia_il_sistema_dell_ospite(self):
        prova = pathlib.Path(self.cartella) / "scritto-dall-ospite"
        esito = subprocess.run(
            [*self.ospite(), self.condivisa, "--", "touch", prova],
            env=aiuti.ambiente_senza_wine(), stdin=subprocess.DEVNULL,
            capture_output=True, text=True, check=False)
        self.assertNotEqual(esito.returncode, 0)
        self.assertIn("Read-only file system", esito.stderr)
        self.assertFalse(prova.exists())

    def test_qemu_finisce_con_chi_l_ha_avviato(self):
        """Ucciso con SIGKILL appena avviato qemu, mentre l'ospite si
        avvia, o mentre gira il comando."""
        for nome in ("durante l'avvio", "durante il comando"):
            with self.subTest(nome):
                if nome == "durante l'avvio":
                    cliente = self.cliente("echo gira")
                    qemu = self.qemu_di(cliente)
                else:
                    cliente, qemu = self.avvia("true")
                fine = os.pidfd_open(qemu)
                self.addCleanup(os.close, fine)
                cliente.kill()
                attesa = aiuti.attesa(ATTESA_FINE)
                self.assertTrue(select.select([fine], [], [], attesa)[0],
                                f"qemu e' ancora acceso {attesa:g} s dopo il suo cliente")
                if nome == "durante l'avvio":
                    self.assertEqual(cliente.communicate()[0], "", "l'ospite era gia' avviato")

    def test_fermato_non_perde_cio_che_il_comando_ha_scritto(self):
        """Il comando scrive un file accanto e lo rinomina al suo posto;
        il cliente, fermato con SIGTERM o con ^C a tutto il suo gruppo,
        come da un terminale, anche due volte a 2 s l'una dall'altra, lo
        dice e lascia il file intero."""
        casi = [Fermata("SIGTERM al cliente", signal.SIGTERM, al_gruppo=False, volte=1),
                Fermata("SIGINT al gruppo", signal.SIGINT, al_gruppo=True, volte=1),
                Fermata("SIGINT al gruppo due volte", signal.SIGINT, al_gruppo=True, volte=2)]
        for nome, segnale, al_gruppo, volte in casi:
            with self.subTest(nome):
                cartella = pathlib.Path(tempfile.mkdtemp(dir=self.condivisa,
                                                         prefix="fermato-"))
                self.addCleanup(shutil.rmtree, cartella)
                quanti = 1000000
                comando = f"yes ordina | head -c {quanti} >f.tmp && mv f.tmp f"
                if volte > 1:
                    # Lento a fermarsi, da prima del file che la prova
                    # aspetta: il secondo segnale arriva durante la fermata.
                    comando = (f"trap 'sleep 5; exit 143' TERM; {comando}; "
                               "while :; do sleep 1; done")
                cliente, qemu = self.avvia(comando, cartella)
                self.avanti(cliente)
                # Il comando segue con sleep: il file si aspetta qui,
                # sull'host, dove arriva il rename.
                scadenza = time.monotonic() + aiuti.attesa(ATTESA_FINE)
                while not (cartella / "f").exists() and time.monotonic() < scadenza:
                    time.sleep(0.05)
                self.assertTrue((cartella / "f").exists(),
                                "il comando non ha rinominato il file")
                for volta in range(volte):
                    if volta:
                        time.sleep(2)
                    if al_gruppo:
                        os.killpg(cliente.pid, segnale)
                    else:
                        cliente.send_signal(segnale)
                    if not volta:
                        detto = cliente.stderr.readline()
                        self.assertIn(f"ospite: {segnale.name}: fermo l'ospite, al piu' in",
                                      detto)
                _, errore = cliente.communicate()
                self.assertEqual(cliente.returncode, 128 + segnale, detto + errore)
                if volte > 1:
                    self.assertIn(f"ospite: {segnale.name}: l'ospite si sta gia' fermando",
                                  errore)
                self.assertEqual((cartella / "f").read_bytes(),
                                 (b"ordina\n" * quanti)[:quanti])
                self.assertFalse(os.path.exists(f"/proc/{qemu}"), "qemu e' rimasto")


if __name__ == "__main__":
    def imposta(argomenti):
        OspiteGuasto.cartella, OspiteGuasto.condivisa = argomenti
    aiuti.principale(imposta)

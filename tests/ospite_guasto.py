"""Ospiti veri a cui un comando prova a fare danno.  Se si guastano mentre
eseguono il comando (qemu ucciso da fuori, l'agente ucciso dentro, solo
dove il comando gira come root, che puo' farlo, o chi ha avviato l'ospite
ucciso), chi aspetta il comando deve saperlo subito, non allo scadere
della sua attesa, con la causa e la console dell'ospite; e qemu non deve
restare.  Il kernel e l'initramfs, che nell'ospite girano da root, il
comando non li puo' cambiare.

Uso: ospite_guasto.py CARTELLA_OSPITE CONDIVISA

La cartella corrente deve stare in CONDIVISA.
"""

import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import unittest

OSPITE = pathlib.Path(__file__).resolve().parent / "ospite" / "ospite.py"
sys.path.insert(0, str(OSPITE.parent.parent))
from libreria import comune  # noqa: E402

# Quanto il cliente aspetta il comando: molto piu' di quanto serve a vedere
# il guasto, cosi' un guasto visto solo allo scadere si riconosce.
ATTESA_COMANDO = 900
# Quanto qemu puo' metterci a finire dopo il suo genitore.
ATTESA_FINE = 30


def figli(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as file:
        return [int(figlio) for figlio in file.read().split()]


class OspiteGuasto(unittest.TestCase):
    cartella = condivisa = None

    def avvia(self, comando):
        """ospite.py con comando, che scrive una riga quando gira; torna
        quando l'ha scritta, con il processo del cliente e il pid di qemu."""
        cliente = subprocess.Popen(
            [sys.executable, OSPITE, "--attesa", str(ATTESA_COMANDO), self.cartella,
             self.condivisa, "--", "sh", "-c", f"echo gira; {comando}; exec sleep 3600"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True)
        corse = []
        self.addCleanup(lambda: [shutil.rmtree(c, ignore_errors=True) for c in corse])
        self.addCleanup(cliente.communicate)
        self.addCleanup(cliente.kill)
        if cliente.stdout.readline() != "gira\n":
            cliente.kill()
            self.fail(f"il comando non e' partito: {cliente.communicate()[1]}")
        qemu = figli(cliente.pid)
        self.assertEqual(len(qemu), 1, "il cliente non ha avviato qemu")
        # La cartella della corsa, che un ospite guasto lascia, e' quella
        # corrente del suo qemu: e' di questa prova, e si toglie alla fine.
        corse.append(os.readlink(f"/proc/{qemu[0]}/cwd"))
        self.assertTrue(os.path.basename(corse[0]).startswith("corsa-"), corse)
        return cliente, qemu[0]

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
                _, errore = cliente.communicate()
                self.assertNotEqual(cliente.returncode, 0)
                self.assertIn("ospite: qemu e' finito prima della fine del comando", errore)
                self.assertNotIn("nessuna risposta", errore)
                self.assertIn("console.log", errore)
                self.assertIn("init-ordina: pronto", errore)
                if not uccidi_qemu:
                    self.assertIn("init-ordina: l'agente e' finito con 137", errore)
                self.assertFalse(os.path.exists(f"/proc/{qemu}"), "qemu e' rimasto")

    def test_il_comando_non_cambia_il_sistema_dell_ospite(self):
        prova = pathlib.Path(self.cartella) / "scritto-dall-ospite"
        esito = subprocess.run(
            [sys.executable, OSPITE, "--attesa", str(ATTESA_COMANDO), self.cartella,
             self.condivisa, "--", "touch", prova],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
        self.assertNotEqual(esito.returncode, 0)
        self.assertIn("Read-only file system", esito.stderr)
        self.assertFalse(prova.exists())

    def test_qemu_finisce_con_chi_l_ha_avviato(self):
        cliente, qemu = self.avvia("true")
        fine = os.pidfd_open(qemu)
        self.addCleanup(os.close, fine)
        cliente.kill()
        self.assertTrue(select.select([fine], [], [], ATTESA_FINE)[0],
                        f"qemu e' ancora acceso {ATTESA_FINE} s dopo il suo cliente")


if __name__ == "__main__":
    def imposta(argomenti):
        OspiteGuasto.cartella, OspiteGuasto.condivisa = argomenti
    comune.principale(imposta)

"""Le parti del sistema ospite che si provano senza avviarlo: le opzioni di
qemu per percorsi di ogni forma, l'agente che riceve richieste sbagliate e
continua a servire, lo standard input, le uscite unite e le copie dei .exe,
le variabili che passano nell'ospite, l'arresto che lascia la cartella
libera e l'initramfs fatto dal pacchetto del kernel.

Uso: prove_ospite.py
"""

import fcntl
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

QUI = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(QUI / "ospite"))
import agente  # noqa: E402
import cliente  # noqa: E402
import sistema  # noqa: E402
import vita  # noqa: E402
from libreria import comune  # noqa: E402

ATTESA_MASSIMA = 10

PERCORSI = [
    ("con uno spazio", "/build/la mia build"),
    ("con una virgola", "/build/a,b"),
    ("con due punti", "/build/a:b"),
    ("con virgole di fila", "/build/a,,b,"),
    ("lungo 200 caratteri", "/" + "x" * 199),
]


def valori_opzione(opzione):
    """I campi di un'opzione di qemu come li legge qemu: separati da una
    virgola, con due virgole che valgono una virgola."""
    campi, campo, i = [], "", 0
    while i < len(opzione):
        if opzione[i] == ",":
            if opzione[i + 1:i + 2] == ",":
                campo += ","
                i += 2
                continue
            campi.append(campo)
            campo = ""
        else:
            campo += opzione[i]
        i += 1
    return campi + [campo]


class OpzioniDiQemu(unittest.TestCase):
    def test_ogni_percorso_arriva_intero(self):
        for nome, percorso in PERCORSI:
            with self.subTest(nome):
                argomenti = vita.argomenti_qemu(pathlib.Path(percorso + "/ospite"),
                                                [percorso])
                condivisi = [dict(campo.split("=", 1) for campo in
                                  valori_opzione(argomenti[i + 1])[1:])["path"]
                             for i, a in enumerate(argomenti) if a == "-fsdev"]
                self.assertEqual(condivisi, ["/usr", "/etc", percorso + "/ospite",
                                             percorso])
                riga = argomenti[argomenti.index("-append") + 1]
                self.assertNotIn(percorso, riga)
                self.assertNotIn("/build", riga)

    def test_il_kernel_che_si_ferma_ferma_qemu(self):
        argomenti = vita.argomenti_qemu(pathlib.Path("/b"), [])
        self.assertIn("-no-reboot", argomenti)
        self.assertIn("panic=-1", argomenti[argomenti.index("-append") + 1].split())


AMBIENTI = [
    ("le variabili di Wine passano",
     {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="},
     {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}),
    ("il prefisso di Wine si', che sta nella build condivisa",
     {"WINEPREFIX": "/b/wine", "WINEDEBUG": "-all"},
     {"WINEPREFIX": "/b/wine", "WINEDEBUG": "-all"}),
    ("il caricatore dinamico no",
     {"LD_PRELOAD": "libeatmydata.so", "LD_LIBRARY_PATH": "/x", "TZ": "UTC0"},
     {"TZ": "UTC0"}),
    ("la lingua di qui no",
     {"LANG": "it_IT.UTF-8", "LC_ALL": "it_IT.UTF-8", "LANGUAGE": "it",
      "TERM": "xterm"},
     {"TERM": "xterm"}),
    ("i percorsi e la casa di qui no",
     {"PATH": "/usr/bin", "HOME": "/home/x", "PWD": "/b", "TMPDIR": "/t",
      "DISPLAY": ":0"},
     {}),
]


class AmbienteDellOspite(unittest.TestCase):
    def test_solo_le_variabili_ammesse(self):
        for nome, ambiente, atteso in AMBIENTI:
            with self.subTest(nome):
                self.assertEqual(cliente.ambiente_per_ospite(ambiente), atteso)


def richiesta(argv, **campi):
    return dict({"id": "prova", "argv": argv, "cartella": "/",
                 "ambiente": {}, "ingresso": False, "unite": False}, **campi)


# Richiesta sbagliata -> parte del motivo.
RICHIESTE_SBAGLIATE = [
    ("non JSON", b"{argv", "non e' JSON"),
    ("JSON che non e' un oggetto", b"[1, 2]", "non e' un oggetto"),
    ("argv vuoto", json.dumps(richiesta([])).encode(), "argv e' vuoto"),
    ("senza argv", json.dumps({"id": "prova"}).encode(), "manca argv"),
    ("argv non di testi", json.dumps(richiesta([1])).encode(), "testi senza NUL"),
    ("un NUL in argv", json.dumps(richiesta(["echo", "a\0b"])).encode(),
     "testi senza NUL"),
    ("ambiente non di testi",
     json.dumps(richiesta(["true"], ambiente={"A": 1})).encode(), "testi senza NUL"),
    ("programma che non c'e'", json.dumps(richiesta(["/non/ce"])).encode(),
     "No such file"),
    ("cartella che non c'e'",
     json.dumps(richiesta(["true"], cartella="/non/ce")).encode(), "No such file"),
    ("non UTF-8", b"\xff\xfe", "non e' JSON"),
]


class Agente(unittest.TestCase):
    """L'agente su una coppia di prese al posto della porta dell'ospite."""

    def setUp(self):
        self.presa, sua = socket.socketpair()
        self.agente = subprocess.Popen(
            [sys.executable, QUI / "ospite" / "agente.py", "-"], stdin=sua)
        sua.close()
        self.presa.settimeout(ATTESA_MASSIMA)
        self.ricevuto = b""
        self.messaggi = []

        def chiudi():
            self.presa.close()
            try:
                self.agente.wait(timeout=ATTESA_MASSIMA)
            finally:
                self.agente.kill()
        self.addCleanup(chiudi)

    def manda(self, tipo, dati=b""):
        self.presa.sendall(agente.messaggio(tipo, dati))

    def messaggio(self):
        while not self.messaggi:
            parte = self.presa.recv(65536)
            self.assertNotEqual(parte, b"", "l'agente ha chiuso la presa")
            nuovi, self.ricevuto = agente.separa(self.ricevuto + parte)
            self.messaggi += nuovi
        return self.messaggi.pop(0)

    def risposta(self):
        """Le uscite, unite nell'ordine di arrivo, e lo stato."""
        tipo, _ = self.messaggio()
        self.assertEqual(tipo, b"A")
        uscite = []
        while True:
            tipo, corpo = self.messaggio()
            if tipo == b"F":
                return uscite, int(corpo)
            uscite.append((tipo, corpo))

    def esegui(self, argv, ingresso=None, **campi):
        self.manda(b"R", json.dumps(richiesta(
            argv, ingresso=ingresso is not None, **campi)).encode())
        if ingresso is not None:
            for parte in ingresso:
                self.manda(b"0", parte)
        return self.risposta()

    def test_una_richiesta_sbagliata_ha_un_errore_e_l_agente_continua(self):
        for nome, corpo, motivo in RICHIESTE_SBAGLIATE:
            with self.subTest(nome):
                self.manda(b"R", corpo)
                uscite, stato = self.risposta()
                self.assertEqual(stato, 127)
                self.assertEqual(len(uscite), 1)
                self.assertEqual(uscite[0][0], b"2")
                self.assertIn(motivo, uscite[0][1].decode())
                self.assertEqual(self.esegui(["echo", "ancora"]),
                                 ([(b"1", b"ancora\n")], 0))

    def test_lo_standard_input_arriva_fino_alla_fine(self):
        uscite, stato = self.esegui(["cat"], ingresso=[b"uno ", b"due\n", b""])
        self.assertEqual(stato, 0)
        self.assertEqual(b"".join(corpo for _, corpo in uscite), b"uno due\n")

    def test_senza_ingresso_il_comando_legge_la_fine(self):
        self.assertEqual(self.esegui(["cat"]), ([], 0))

    def test_le_uscite_unite_restano_in_ordine(self):
        script = "; ".join(f"echo o{i}; echo e{i} >&2" for i in range(50))
        uscite, stato = self.esegui(["sh", "-c", script], unite=True)
        self.assertEqual(stato, 0)
        self.assertTrue(all(tipo == b"1" for tipo, _ in uscite))
        self.assertEqual(b"".join(corpo for _, corpo in uscite).decode(),
                         "".join(f"o{i}\ne{i}\n" for i in range(50)))

    def test_lo_stato_e_quello_del_comando(self):
        self.assertEqual(self.esegui(["sh", "-c", "exit 3"]), ([], 3))
        self.assertEqual(self.esegui(["sh", "-c", "kill -TERM $$"]), ([], 143))

    def test_ogni_exe_arriva_come_copia(self):
        """Un .exe si esegue da una copia: un percorso relativo vale dalla
        cartella della richiesta, e due .exe con lo stesso nome restano due."""
        with tempfile.TemporaryDirectory() as cartella:
            (pathlib.Path(cartella) / "sotto").mkdir()
            (pathlib.Path(cartella) / "a.exe").write_text("uno\n")
            (pathlib.Path(cartella) / "sotto" / "a.exe").write_text("due\n")
            script = ('for f; do case $f in /*) cat "$f" ;; '
                      '*) echo "non copiato: $f" ;; esac; done')
            uscite, stato = self.esegui(
                ["sh", "-c", script, "sh", "a.exe", f"{cartella}/sotto/a.exe",
                 "altro.txt"], cartella=cartella)
        self.assertEqual(stato, 0)
        self.assertEqual(b"".join(corpo for _, corpo in uscite),
                         b"uno\ndue\nnon copiato: altro.txt\n")


class Arresto(unittest.TestCase):
    """ferma e arresta, su processi di prova al posto di qemu e del suo
    sorvegliante."""

    def test_ferma_chi_finisce_e_chi_ignora_sigterm(self):
        for nome, azione, segnale in [("finisce con SIGTERM", "SIG_DFL", -signal.SIGTERM),
                                      ("ignora SIGTERM", "SIG_IGN", -signal.SIGKILL)]:
            with self.subTest(nome):
                processo = subprocess.Popen(
                    [sys.executable, "-c", "import signal, time; "
                     f"signal.signal(signal.SIGTERM, signal.{azione}); "
                     "print(flush=True); time.sleep(60)"], stdout=subprocess.PIPE)
                self.addCleanup(processo.wait)
                self.addCleanup(processo.kill)
                processo.stdout.readline()
                vita.ferma(processo.pid, attesa=1)
                self.assertEqual(processo.wait(timeout=ATTESA_MASSIMA), segnale)
                processo.stdout.close()

    def test_arresta_torna_con_la_cartella_libera(self):
        """Il sorvegliante puo' tenere la cartella ancora un momento dopo
        qemu: chi arresta lo aspetta, e subito dopo si puo' avviare."""
        cartella = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        sorvegliante = subprocess.Popen(
            [sys.executable, "-c", "import fcntl, pathlib, sys, time; "
             "fd = open(sys.argv[1], 'w'); fcntl.flock(fd, fcntl.LOCK_EX); "
             "print(flush=True); time.sleep(1); pathlib.Path(sys.argv[2]).touch()",
             cartella / "lucchetto", cartella / "lasciata"],
            stdout=subprocess.PIPE)
        self.addCleanup(sorvegliante.wait)
        self.addCleanup(sorvegliante.kill)
        sorvegliante.stdout.readline()
        vita.arresta(cartella)
        self.assertTrue((cartella / "lasciata").exists(),
                        "arresta non ha atteso il sorvegliante")
        os.close(vita.lucchetto(cartella / "lucchetto", fcntl.LOCK_EX | fcntl.LOCK_NB))


class Guasti(unittest.TestCase):
    """Che cosa dice un guasto: la console dell'ospite e il registro del
    sorvegliante, dove finisce anche cio' che fa fallire lui."""

    def setUp(self):
        self.cartella = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))

    def test_il_messaggio_dice_console_e_sorvegliante(self):
        console = (["init-ordina: avvio", "init-ordina: l'agente e' finito con 1"]
                   + [f"riga {numero}" for numero in range(40)])
        (self.cartella / "console.log").write_text("\n".join(console) + "\n")
        (self.cartella / "sorvegliante.log").write_text("sorvegliante: qemu finito con 1\n")
        messaggio = str(cliente.Guasto("la causa", self.cartella))
        self.assertTrue(messaggio.startswith("la causa\n"))
        self.assertIn("init-ordina: l'agente e' finito con 1", messaggio)
        self.assertIn("riga 39", messaggio)
        self.assertNotIn("riga 10\n", messaggio)
        self.assertIn(str(self.cartella / "sorvegliante.log"), messaggio)
        self.assertIn("sorvegliante: qemu finito con 1", messaggio)

    def test_senza_console_lo_dice(self):
        messaggio = str(cliente.Guasto("la causa", self.cartella))
        self.assertIn("(vuota)", messaggio)
        self.assertNotIn("sorvegliante", messaggio)

    def test_il_sorvegliante_che_fallisce_lo_scrive(self):
        with self.assertRaises(cliente.Guasto) as guasto:
            vita.avvia_sorvegliato(self.cartella, [str(self.cartella / "qemu-che-non-c-e")],
                                   os.getpid())
        self.assertIn("qemu e' finito subito", str(guasto.exception))
        self.assertIn("FileNotFoundError", str(guasto.exception))
        self.assertIn("qemu-che-non-c-e", str(guasto.exception))


def pacchetto_finto(cartella, moduli):
    """Un .deb con vmlinuz e i moduli dati, come quello del kernel."""
    radice = cartella / "radice"
    kernel = radice / "lib/modules/6.1.0-9-amd64/kernel"
    (radice / "DEBIAN").mkdir(parents=True)
    (radice / "DEBIAN/control").write_text(
        "Package: linux-image-6.1.0-9-amd64\nVersion: 1\nArchitecture: amd64\n"
        "Maintainer: prova <prova@example.org>\nDescription: prova\n")
    (radice / "boot").mkdir()
    (radice / "boot/vmlinuz-6.1.0-9-amd64").write_bytes(b"kernel")
    for nome in moduli:
        (kernel / nome).parent.mkdir(parents=True, exist_ok=True)
        (kernel / nome).with_suffix(".ko").write_bytes(nome.encode())
    deb = cartella / "linux-image-6.1.0-9-amd64_1_amd64.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", radice, deb],
                   check=True, stdout=subprocess.DEVNULL)
    return deb


def voci_cpio(archivio):
    """Nome, modo e contenuto delle voci di un archivio cpio newc."""
    voci, posizione = [], 0
    while True:
        campi = [int(archivio[posizione + 6 + 8 * i:posizione + 14 + 8 * i], 16)
                 for i in range(13)]
        inizio_nome = posizione + 110
        nome = archivio[inizio_nome:inizio_nome + campi[11] - 1].decode()
        inizio_dati = inizio_nome + campi[11] + (-(110 + campi[11]) % 4)
        if nome == "TRAILER!!!":
            return voci
        voci.append((nome, campi[1], archivio[inizio_dati:inizio_dati + campi[6]]))
        posizione = inizio_dati + campi[6] + (-campi[6] % 4)


class Initramfs(unittest.TestCase):
    """Il kernel e l'initramfs dal pacchetto del kernel, qui uno finto."""

    def setUp(self):
        self.cartella = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))

    def test_i_moduli_entrano_in_ordine_di_dipendenza(self):
        percorsi = [f"drivers/{nome}" for nome in reversed(sistema.MODULI)]
        vmlinuz, moduli = sistema.estrai(pacchetto_finto(self.cartella, percorsi))
        self.assertEqual(vmlinuz, b"kernel")
        voci = voci_cpio(sistema.initramfs(moduli, "/bin/sh"))
        caricati = [dati.decode() for nome, _, dati in voci if nome.startswith("moduli/")]
        self.assertEqual(caricati, [f"drivers/{nome}" for nome in sistema.MODULI])
        nomi = {nome: modo for nome, modo, _ in voci}
        self.assertEqual(nomi["init"], 0o100755)
        self.assertEqual(nomi["bin/busybox"], 0o100755)
        self.assertEqual(nomi["dev/console"], 0o20600)
        self.assertEqual(dict((nome, dati) for nome, _, dati in voci)["init"],
                         (QUI / "ospite" / "init").read_bytes())

    def test_un_modulo_che_manca_si_dice(self):
        deb = pacchetto_finto(self.cartella, [f"d/{nome}" for nome in sistema.MODULI[1:]])
        with self.assertRaisesRegex(sistema.Mancante, sistema.MODULI[0]):
            sistema.estrai(deb)

    def test_busybox_deve_essere_statico(self):
        self.assertFalse(sistema.statico(sys.executable))
        self.assertFalse(sistema.statico(QUI / "ospite" / "init"))


if __name__ == "__main__":
    comune.principale()

"""Le parti del sistema ospite che si provano senza avviarlo: le opzioni di
qemu per percorsi di ogni forma, le cartelle che non si condividono,
l'agente che risponde a una richiesta (sbagliata, con standard input, con
le uscite unite), il cliente che lo aspetta e dice ogni guasto, ospite.py
con un qemu finto (l'attesa dal suo avvio, una fermata che un altro
segnale non interrompe), qemu che non sopravvive a chi l'ha avviato, le
variabili che passano nell'ospite, e
il sistema fatto dal pacchetto del kernel: guasto, vecchio, fra
collegamenti lasciati da altri, aperto al solo proprietario.

Uso: prove_ospite.py
"""

import collections
import contextlib
import dataclasses
import errno
import fcntl
import gzip
import io
import json
import lzma
import os
import pathlib
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
from unittest import mock

RADICE = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(RADICE / "ospite"))
import agente  # noqa: E402
import cliente  # noqa: E402
import ospite  # noqa: E402
import sistema  # noqa: E402
import aiuti  # noqa: E402

ATTESA_MASSIMA = 10

# Nomi di cartella -> come qemu li deve leggere: interi.
NOMI = [
    ("con uno spazio", b"la mia build"),
    ("con una virgola", b"a,b"),
    ("con due punti", b"a:b"),
    ("con virgole di fila", b"a,,b,"),
    ("non UTF-8", b"caff\xe8"),
    ("lungo 200 byte", b"x" * 200),
]
# Un kernel finto per il protocollo di avvio di Linux (HdrS 2.12): qemu lo
# carica con l'initrd, e il suo codice esce da qemu con lo stato 65
# attraverso isa-debug-exit (mov al, 0x20; out 0xf4, al).
KERNEL_FINTO = bytearray(5 * 512)
KERNEL_FINTO[0x1f1] = 4
KERNEL_FINTO[0x200:0x208] = bytes.fromhex("eb7e") + b"HdrS" + struct.pack("<H", 0x20c)
KERNEL_FINTO[0x211] = 0x01
KERNEL_FINTO[0x22c:0x230] = struct.pack("<I", 0x37ffffff)
KERNEL_FINTO[0x280:0x287] = bytes.fromhex("b020e6f4f4ebfe")
USCITA_DEL_KERNEL_FINTO = 65


class OpzioniDiQemu(unittest.TestCase):
    @unittest.skipUnless(shutil.which("qemu-system-x86_64"),
                         "manca qemu-system-x86_64 (pacchetto qemu-system-x86)")
    def test_qemu_legge_ogni_percorso_intero(self):
        """Il kernel, l'initrd e la cartella condivisa in cartelle dai nomi
        difficili: qemu ne apre ognuno e avvia il kernel, con le opzioni
        come le scrive ospite.py; un percorso letto male lo ferma prima."""
        for nome, byte in NOMI:
            with self.subTest(nome):
                radice = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
                build = radice / os.fsdecode(byte)
                sistema_pronto = build / "ospite" / "sistema-1"
                sistema_pronto.mkdir(parents=True)
                (sistema_pronto / "kernel").write_bytes(KERNEL_FINTO)
                (sistema_pronto / "initrd.img").write_bytes(b"initrd")
                presa, sua = socket.socketpair()
                self.addCleanup(presa.close)
                with sua:
                    esito = subprocess.run(
                        ["qemu-system-x86_64"]
                        + ospite.argomenti_qemu(sistema_pronto, [str(build)], sua.fileno())
                        + ["-device", "isa-debug-exit,iobase=0xf4,iosize=4"],
                        cwd=radice, pass_fds=[sua.fileno()], capture_output=True,
                        text=True, timeout=60, check=False)
                self.assertEqual(esito.returncode, USCITA_DEL_KERNEL_FINTO, esito.stderr)

    def test_il_kernel_che_si_ferma_ferma_qemu_e_dice_tutto(self):
        argomenti = ospite.argomenti_qemu(pathlib.Path("/b"), [], 5)
        self.assertIn("-no-reboot", argomenti)
        riga = argomenti[argomenti.index("-append") + 1].split()
        self.assertIn("panic=-1", riga)
        self.assertNotIn("quiet", riga)
        self.assertIn(agente.SEGNO_OSPITE, riga)
        self.assertIn("socket,id=agente,fd=5", argomenti)


# Cartelle condivise che non vanno: quali, la cartella corrente e parte
# del motivo.
Condivise = collections.namedtuple("Condivise", "nome condivise corrente motivo")


class CartelleCondivise(unittest.TestCase):
    def test_che_cosa_non_si_condivide(self):
        casi = [Condivise("nessuna", [], "/", "nessuna cartella condivisa"),
                Condivise("la radice", ["/"], "/", "nell'ospite /run e' sua"),
                Condivise("/run, dove l'ospite ha la casa del comando", ["/run"], "/run",
                          "nell'ospite /run e' sua"),
                Condivise("una cartella che non c'e'", ["/non/ce"], "/non/ce", "non c'e'"),
                Condivise("la cartella corrente fuori", [str(RADICE)], "/",
                          "non e' condivisa")]
        for nome, condivise, corrente, motivo in casi:
            with self.subTest(nome):
                with self.assertRaisesRegex(cliente.Guasto, motivo):
                    ospite.controlla_condivise(condivise, corrente)
        ospite.controlla_condivise([str(RADICE.parent)], str(RADICE))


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
    return dict({"argv": argv, "cartella": "/", "ambiente": {}, "ingresso": False,
                 "unite": False, "utente": [os.getuid(), os.getgid(), []],
                 "condivise": [], "protette": [], "coperte": []}, **campi)


# Richiesta sbagliata -> parte del motivo.
RICHIESTE_SBAGLIATE = [
    ("non JSON", b"{argv", "non e' JSON"),
    ("JSON che non e' un oggetto", b"[1, 2]", "non e' un oggetto"),
    ("argv vuoto", json.dumps(richiesta([])).encode(), "argv e' vuoto"),
    ("senza argv", json.dumps({"cartella": "/"}).encode(), "manca argv"),
    ("argv non di testi", json.dumps(richiesta([1])).encode(), "testi senza NUL"),
    ("un NUL in argv", json.dumps(richiesta(["echo", "a\0b"])).encode(),
     "testi senza NUL"),
    ("ambiente non di testi",
     json.dumps(richiesta(["true"], ambiente={"A": 1})).encode(), "testi senza NUL"),
    ("coperte non di testi",
     json.dumps(richiesta(["true"], coperte=[1])).encode(), "testi senza NUL"),
    ("utente senza gruppi",
     json.dumps(richiesta(["true"], utente=[0, 0])).encode(), "utente vuole"),
    ("programma che non c'e'", json.dumps(richiesta(["/non/ce"])).encode(),
     "No such file"),
    ("cartella che non c'e'",
     json.dumps(richiesta(["true"], cartella="/non/ce")).encode(), "No such file"),
    ("non UTF-8", b"\xff\xfe", "non e' JSON"),
    ("fattore zero", json.dumps(richiesta(["true"], fattore=0)).encode(), "fattore vuole"),
    ("fattore infinito",
     json.dumps(richiesta(["true"], fattore=float("inf"))).encode(), "fattore vuole"),
    ("fattore non numero", json.dumps(richiesta(["true"], fattore="2")).encode(),
     "fattore vuole"),
]


@dataclasses.dataclass
class Errore:
    """Un caso di ospite.py che si ferma: argomenti, parte del motivo, la
    redirezione della shell, l'ambiente in piu', dove si legge il motivo,
    l'utente che esegue (None: chi prova) e se il motivo e' di una riga."""
    nome: str
    argomenti: list
    motivo: str
    redirezione: str = ""
    ambiente: dict = dataclasses.field(default_factory=dict)
    dove: str = "stderr"
    utente: int = None
    una_riga: bool = True


def avvia_agente(prova):
    """L'agente su una coppia di prese al posto della porta dell'ospite;
    restituisce la presa di chi sta fuori e un descrittore che si legge
    quando l'agente finisce, come quello della fine di qemu."""
    presa, sua = socket.socketpair()
    processo = subprocess.Popen([sys.executable, RADICE / "ospite" / "agente.py", "-"],
                                stdin=sua)
    sua.close()
    presa.settimeout(ATTESA_MASSIMA)
    fine = os.pidfd_open(processo.pid)

    def chiudi():
        presa.close()
        os.close(fine)
        try:
            processo.wait(timeout=ATTESA_MASSIMA)
        finally:
            processo.kill()
    prova.addCleanup(chiudi)
    return presa, fine


class Agente(unittest.TestCase):
    """L'agente, un comando per volta, con i messaggi veri."""

    def setUp(self):
        self.presa, _ = avvia_agente(self)
        self.ricevuto = b""
        self.messaggi = []
        self.assertEqual(self.messaggio(), (b"P", b""))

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
        """Le uscite, nell'ordine di arrivo, e lo stato; gli A, che dicono
        l'ingresso arrivato al comando, a parte."""
        uscite = []
        self.avanti = 0
        while True:
            tipo, corpo = self.messaggio()
            if tipo == b"F":
                return uscite, int(corpo)
            if tipo == b"A":
                self.avanti += 1
            else:
                uscite.append((tipo, corpo))

    def esegui(self, argv, ingresso=None, **campi):
        self.manda(b"R", json.dumps(richiesta(
            argv, ingresso=ingresso is not None, **campi)).encode())
        for parte in ingresso or []:
            self.manda(b"0", parte)
        return self.risposta()

    def test_una_richiesta_sbagliata_ha_un_errore(self):
        for nome, corpo, motivo in RICHIESTE_SBAGLIATE:
            with self.subTest(nome):
                if nome != RICHIESTE_SBAGLIATE[0][0]:
                    self.setUp()
                self.manda(b"R", corpo)
                uscite, stato = self.risposta()
                self.assertEqual(stato, 127)
                self.assertEqual(len(uscite), 1)
                self.assertEqual(uscite[0][0], b"2")
                self.assertIn(motivo, uscite[0][1].decode())

    def test_lo_standard_input_arriva_intero_fino_alla_fine(self):
        tutti = bytes(range(256)) * 512
        uscite, stato = self.esegui(["cat"], ingresso=[b"uno ", tutti, b""])
        self.assertEqual(stato, 0)
        self.assertEqual(b"".join(corpo for _, corpo in uscite), b"uno " + tutti)

    def test_l_ingresso_arrivato_con_la_richiesta_non_si_perde(self):
        self.presa.sendall(
            agente.messaggio(b"R", json.dumps(richiesta(["cat"], ingresso=True)).encode())
            + agente.messaggio(b"0", b"a\0b\n") + agente.messaggio(b"0"))
        self.assertEqual(self.risposta(), ([(b"1", b"a\0b\n")], 0))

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
        for script, stato in (("exit 3", 3), ("kill -TERM $$", 143)):
            with self.subTest(script):
                if stato != 3:
                    self.setUp()
                self.assertEqual(self.esegui(["sh", "-c", script]), ([], stato))

    def test_l_ambiente_e_quello_chiesto_piu_quello_dell_ospite(self):
        uscite, stato = self.esegui(["sh", "-c", 'echo "$WINEDEBUG $HOME $LANG"'],
                                    ambiente={"WINEDEBUG": "-all", "HOME": "/altra"})
        self.assertEqual((uscite, stato), ([(b"1", b"-all /run/casa C.UTF-8\n")], 0))


def attese_brevi(pronto=ATTESA_MASSIMA, arresto=ATTESA_MASSIMA):
    """I tempi dell'ospite per le prove senza ospite: l'agente e' pronto
    subito, e si ferma subito."""
    attese = agente.Attese()
    attese.pronto, attese.arresto = pronto, arresto
    return attese


# Un guasto del dialogo: se "qemu" finisce, se l'agente e' pronto e parte
# del messaggio.
GuastoDelDialogo = collections.namedtuple("GuastoDelDialogo",
                                          "nome qemu_finito pronto motivo")


@dataclasses.dataclass
class Smette:
    """Un cliente che smette prima della fine del comando: i secondi che
    ha, le nostre uscite ("aperte"; "chiuse": chi le leggeva non c'e'
    piu'; "piene": chi le legge c'e' e non legge), se il comando manda
    SIGTERM al cliente (con le interruzioni armate), che cosa ne esce e il
    motivo."""
    nome: str
    attesa: float
    uscite: str
    segnale: bool
    eccezione: type
    motivo: str


class AgenteRiposto(unittest.TestCase):
    """Il cliente davanti all'agente vero, o a uno che non risponde, come
    davanti a qemu: ogni guasto si dice subito."""

    def setUp(self):
        self.corsa = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        (self.corsa / "console.log").write_text("init-ordina: avvio\n")
        self.detto = self.enterContext(tempfile.TemporaryFile())

    def tubo(self):
        lettura, scrittura = os.pipe()
        self.addCleanup(os.close, lettura)
        self.addCleanup(os.close, scrittura)
        return lettura, scrittura

    def ospite(self, presa, fine_qemu, attese=None, interruzioni=None):
        """L'ospite come lo vede il cliente; cio' che le interruzioni
        dicono va in self.detto."""
        return cliente.Ospite(presa, fine_qemu, self.corsa, attese or attese_brevi(),
                              interruzioni or cliente.Interruzioni(self.detto.fileno()))

    def qemu_finto(self, finito=False):
        """Un descrittore che si legge quando "qemu" finisce: subito se
        finito, se no mai."""
        fine_qemu, qemu_vivo = os.pipe()
        self.addCleanup(os.close, fine_qemu)
        if finito:
            os.close(qemu_vivo)
        else:
            self.addCleanup(os.close, qemu_vivo)
        return fine_qemu

    def dialoga(self, presa, argv, pronto=ATTESA_MASSIMA, uscita=None, fine_qemu=None):
        """Lo stato del comando; fine_qemu si legge quando "qemu" finisce
        (se manca, mai), uscita e' quello su cui scrive il comando."""
        if fine_qemu is None:
            fine_qemu = self.qemu_finto()
        uscita = uscita if uscita is not None else self.tubo()[1]
        return cliente.dialoga(self.ospite(presa, fine_qemu, attese_brevi(pronto)),
                               richiesta(argv), time.monotonic() + pronto + ATTESA_MASSIMA,
                               cliente.Flussi(uscite=(uscita, uscita)))

    def bloccato_fallisce(self, secondi):
        """Un blocco qui fa fallire la prova, non aspettare per sempre."""
        def scaduto(*_):
            self.fail(f"il cliente e' fermo da {secondi} s")
        vecchio = signal.signal(signal.SIGALRM, scaduto)
        self.addCleanup(signal.signal, signal.SIGALRM, vecchio)
        self.addCleanup(signal.alarm, 0)
        signal.alarm(secondi)

    def test_il_comando_con_l_agente_vero(self):
        lettura, scrittura = self.tubo()
        presa, fine = avvia_agente(self)
        stato = self.dialoga(presa, ["sh", "-c", "printf 'a\\0b'; exit 4"],
                             uscita=scrittura, fine_qemu=fine)
        self.assertEqual(stato, 4)
        self.assertEqual(os.read(lettura, 100), b"a\0b")

    def test_ingresso_e_uscita_grandi_non_si_aspettano_a_vicenda(self):
        """Chi manda l'ingresso legge intanto le uscite: altrimenti, con
        qualche MB, cliente e agente restano fermi ad aspettarsi."""
        quanti = 8 * 1024 * 1024
        sorgente = subprocess.Popen(["head", "-c", str(quanti), "/dev/zero"],
                                    stdout=subprocess.PIPE)
        self.addCleanup(sorgente.wait)
        self.addCleanup(sorgente.stdout.close)
        uscita = self.enterContext(tempfile.TemporaryFile())
        self.bloccato_fallisce(60)
        presa, fine = avvia_agente(self)
        stato = cliente.dialoga(self.ospite(presa, fine), richiesta(["cat"], ingresso=True),
                                time.monotonic() + ATTESA_MASSIMA + 60,
                                cliente.Flussi(sorgente.stdout.fileno(),
                                               (uscita.fileno(), uscita.fileno())))
        self.assertEqual(stato, 0)
        self.assertEqual(os.fstat(uscita.fileno()).st_size, quanti)

    def test_ogni_guasto_si_dice_subito(self):
        casi = [GuastoDelDialogo("l'agente non e' mai pronto", False, False,
                                 "l'ospite non e' arrivato al suo init in 0.5 s"),
                GuastoDelDialogo("qemu finisce prima dell'agente", True, False,
                                 "qemu e' finito prima che l'agente fosse pronto"),
                GuastoDelDialogo("qemu finisce durante il comando", True, True,
                                 "qemu e' finito prima della fine del comando")]
        for nome, qemu_finito, pronto, motivo in casi:
            with self.subTest(nome):
                presa, sua = socket.socketpair()
                self.addCleanup(presa.close)
                self.addCleanup(sua.close)
                if pronto:
                    sua.sendall(agente.messaggio(b"P"))
                with self.assertRaises(cliente.Guasto) as guasto:
                    self.dialoga(presa, ["true"], pronto=0.5,
                                 fine_qemu=self.qemu_finto(qemu_finito))
                messaggio = str(guasto.exception)
                self.assertTrue(messaggio.startswith(motivo), messaggio)
                self.assertIn(str(self.corsa / "console.log"), messaggio)
                self.assertIn("init-ordina: avvio", messaggio)

    def test_le_nostre_uscite_chiuse_non_sono_un_guasto_dell_ospite(self):
        lettura, scrittura = os.pipe()
        os.close(lettura)
        self.addCleanup(os.close, scrittura)
        presa, fine = avvia_agente(self)
        with self.assertRaisesRegex(cliente.UscitaChiusa, "Broken pipe"):
            self.dialoga(presa, ["echo", "x"], uscita=scrittura, fine_qemu=fine)

    def test_l_ingresso_arriva_quanto_il_comando_lo_legge(self):
        """Da un file grande, a un comando che non legge: il cliente ne
        prende solo qualche pezzo, e l'agente non ne tiene di piu'."""
        sorgente = self.enterContext(tempfile.TemporaryFile())
        sorgente.truncate(64 * 1024 * 1024)
        presa, fine = avvia_agente(self)
        stato = cliente.dialoga(self.ospite(presa, fine),
                                richiesta(["sleep", "2"], ingresso=True),
                                time.monotonic() + 2 * ATTESA_MASSIMA,
                                cliente.Flussi(sorgente.fileno(), self.tubo()[1:] * 2))
        self.assertEqual(stato, 0)
        self.assertLessEqual(os.lseek(sorgente.fileno(), 0, os.SEEK_CUR), 4 * 65536)

    def test_chi_smette_prima_ferma_il_comando_e_aspetta_la_fine(self):
        """Scaduta l'attesa, chiuse le nostre uscite, arrivato un segnale o
        con chi legge le nostre uscite vivo e fermo, il comando riceve
        SIGTERM e ha tempo per finire, e il cliente torna solo quando
        l'agente e' finito, con la causa."""
        casi = [Smette("la scadenza", 1, "aperte", False, cliente.Guasto,
                       "non e' finito in 1 s"),
                Smette("le uscite chiuse", ATTESA_MASSIMA, "chiuse", False,
                       cliente.UscitaChiusa, "Broken pipe"),
                Smette("un segnale", ATTESA_MASSIMA, "aperte", True, SystemExit, "143"),
                Smette("chi legge non legge, fino alla scadenza", 1, "piene", False,
                       cliente.Guasto, "non e' finito in 1 s"),
                Smette("chi legge non legge, e un segnale", ATTESA_MASSIMA, "piene", True,
                       SystemExit, "143")]
        for caso in casi:
            with self.subTest(caso.nome):
                preso = self.corsa / f"preso-{len(caso.nome)}-{caso.attesa}"
                if caso.uscite == "chiuse":
                    lettura, scrittura = os.pipe()
                    os.close(lettura)
                    self.addCleanup(os.close, scrittura)
                else:
                    # Chi legge resta, e non legge mai: il tubo si riempie.
                    scrittura = self.tubo()[1]
                interruzioni = cliente.Interruzioni(self.detto.fileno())
                segnala = scrivi = ""
                if caso.segnale:
                    # Il segnale lo manda il comando quando gira: prima, con
                    # l'agente non ancora pronto, non ci sarebbe nulla da
                    # fermare.
                    vecchi = {segnale: signal.getsignal(segnale)
                              for segnale in cliente.Interruzioni.SEGNALI}
                    for segnale, vecchio in vecchi.items():
                        self.addCleanup(signal.signal, segnale, vecchio)
                    interruzioni.arma(ATTESA_MASSIMA)
                    segnala = f"kill -TERM {os.getpid()}; "
                if caso.uscite == "piene":
                    scrivi = "head -c 1000000 /dev/zero; "
                self.bloccato_fallisce(4 * ATTESA_MASSIMA)
                presa, fine = avvia_agente(self)
                comando = ["sh", "-c", f"trap 'echo preso > \"{preso}\"; exit 7' TERM; "
                           f"echo gira; {scrivi}{segnala}while :; do sleep 0.1; done"]
                with self.assertRaisesRegex(caso.eccezione, caso.motivo):
                    cliente.dialoga(self.ospite(presa, fine, interruzioni=interruzioni),
                                    richiesta(comando), time.monotonic() + caso.attesa,
                                    cliente.Flussi(uscite=(scrittura, scrittura)))
                signal.alarm(0)
                self.assertEqual(preso.read_text(), "preso\n")
                self.assertTrue(select.select([fine], [], [], 0)[0],
                                "il cliente e' tornato prima della fine dell'agente")


# Un qemu finto che esegue l'agente sulla presa che riceve e, dato lo
# stato, non si spegne.
QEMU_CHE_NON_SI_SPEGNE = """#!{python}
import re, sys, time
sys.path.insert(0, {ospite!r})
import agente
presa = re.search(r"socket,id=agente,fd=(\\d+)", " ".join(sys.argv))
agente.esegui(int(presa.group(1)), False)
time.sleep(600)
"""


class AtteseDellOspite(unittest.TestCase):
    """L'avvio, la fermata e lo spegnimento dell'ospite seguono il fattore:
    con ciascuno di due fattori (piccoli, perche' la prova sia breve) il
    cliente aspetta almeno l'attesa di quel fattore, e la nomina."""

    FATTORI = (0.05, 0.1)

    def setUp(self):
        self.corsa = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        (self.corsa / "console.log").write_text("")
        self.detto = self.enterContext(tempfile.TemporaryFile())

    def ospite(self, attese, agente_pronto):
        presa, sua = socket.socketpair()
        self.addCleanup(presa.close)
        self.addCleanup(sua.close)
        if agente_pronto:
            sua.sendall(agente.messaggio(b"P"))
        # "qemu" non finisce mai.
        fine_qemu, qemu_vivo = os.pipe()
        for fd in (fine_qemu, qemu_vivo):
            self.addCleanup(os.close, fd)
        return cliente.Ospite(presa, fine_qemu, self.corsa, attese,
                              cliente.Interruzioni(self.detto.fileno()))

    def mai_pronto(self, attese):
        with self.assertRaises(cliente.Guasto) as guasto:
            cliente.dialoga(self.ospite(attese, False), richiesta(["true"]),
                            time.monotonic() + 60)
        return str(guasto.exception)

    def mai_fermo(self, attese):
        """Il comando non finisce entro la scadenza, e qemu non finisce
        dopo T."""
        detto = io.StringIO()
        with self.assertRaises(cliente.Guasto), contextlib.redirect_stderr(detto):
            cliente.dialoga(self.ospite(attese, True), richiesta(["true"]),
                            time.monotonic() + 0.1)
        return detto.getvalue()

    def mai_spento(self, attese):
        qemu = self.corsa / "qemu-finto"
        qemu.write_text(QEMU_CHE_NON_SI_SPEGNE.format(python=sys.executable,
                                                      ospite=str(RADICE / "ospite")))
        qemu.chmod(0o755)
        esecuzione = ospite.Esecuzione(self.corsa, [], ["true"], time.monotonic() + 60,
                                       attese, cliente.Interruzioni(self.detto.fileno()))
        with self.assertRaises(cliente.Guasto) as guasto, \
                mock.patch.dict(os.environ, {"ORDINA_MISURE": ""}):
            ospite.avvia_qemu(esecuzione, str(qemu), self.corsa, richiesta(["true"]),
                              self.corsa)
        return str(guasto.exception)

    def test_ogni_attesa_segue_il_fattore(self):
        casi = [("pronto", self.mai_pronto, "l'ospite non e' arrivato al suo init in {:g} s"),
                ("arresto", self.mai_fermo, "l'ospite non si e' fermato in {:g} s"),
                ("spegnimento", self.mai_spento, "l'ospite non si e' spento in {:g} s")]
        for campo, come, messaggio in casi:
            for fattore in self.FATTORI:
                with self.subTest(campo, fattore=fattore):
                    attese = agente.Attese(fattore)
                    attesa = getattr(attese, campo)
                    inizio = time.monotonic()
                    detto = come(attese)
                    durata = time.monotonic() - inizio
                    self.assertIn(messaggio.format(attesa), detto)
                    self.assertGreaterEqual(durata, attesa, detto)


class AgenteFuoriDallOspite(unittest.TestCase):
    def test_non_ferma_nessun_processo(self):
        """Eseguito qui, con qualunque argomento, l'agente lo dice ed esce
        senza mandare un segnale (fermerebbe ogni processo di chi lo
        esegue)."""
        casi = [("senza argomenti", [], "non sono l'agente di un ospite"),
                ("--help", ["--help"], "Uso:"),
                ("un argomento qualunque", ["x"], "Uso:"),
                ("- con altro", ["-", "x"], "Uso:")]
        self.assertFalse(agente.nell_ospite())
        for nome, argomenti, motivo in casi:
            with self.subTest(nome), \
                    mock.patch.object(os, "kill", side_effect=AssertionError("kill")), \
                    mock.patch.object(os, "killpg", side_effect=AssertionError("killpg")):
                with self.assertRaises(SystemExit) as uscita:
                    agente.principale(argomenti)
                self.assertIn(motivo, str(uscita.exception.code))

    def test_i_punti_montati_restano_byte(self):
        """Le condivise e le copie in memoria sopra di esse, non le altre
        cartelle di 9p ne' altri overlay."""
        montaggi = (b"condivisa0 /b/la\\040mia\\011build,x 9p rw,cache=loose 0 0\n"
                    b"usr /usr 9p ro 0 0\n"
                    b"condivisa1 /b/caff\\350\\134 9p rw 0 0\n"
                    b"proc /proc proc rw 0 0\n"
                    b"condivisa0 /run/copie/0/sotto 9p rw 0 0\n"
                    b"copia-in-memoria /b/la\\040mia\\011build,x/wine overlay rw 0 0\n"
                    b"overlay /altro overlay rw 0 0\n")
        self.assertEqual(agente.condivise_montate(montaggi),
                         [b"/b/la mia\tbuild,x", b"/b/caff\xe8\\", b"/run/copie/0/sotto",
                          b"/b/la mia\tbuild,x/wine"])


class AgenteNellOspite(unittest.TestCase):
    """L'agente come nell'ospite (montaggi e fermata dei processi finti),
    sulla sua porta: una coppia di prese."""

    def test_i_rimasti_si_fermano_con_i_tempi_della_richiesta(self):
        """La porta si guasta mentre il comando scrive: l'agente ferma
        comunque i processi rimasti con il fattore della richiesta, non
        con quello a riposo."""
        presa, sua = socket.socketpair()
        self.addCleanup(presa.close)
        self.addCleanup(sua.close)
        presa.settimeout(ATTESA_MASSIMA)
        apri = os.open
        fattori = []
        esito = {}

        def agente_nell_ospite():
            try:
                agente.principale([])
            except BaseException as errore:  # pylint: disable=broad-except
                esito["errore"] = errore
        with mock.patch.object(agente, "nell_ospite", return_value=True), \
                mock.patch.object(agente, "porta", return_value="porta-finta"), \
                mock.patch.object(agente.os, "open", lambda percorso, *altro: (
                    os.dup(sua.fileno()) if percorso == "porta-finta"
                    else apri(percorso, *altro))), \
                mock.patch.object(agente, "monta"), \
                mock.patch.object(agente, "smonta", return_value=None), \
                mock.patch.object(agente, "ferma_rimasti",
                                  # None: senza i tempi della richiesta.
                                  lambda attese=None: fattori.append(
                                      getattr(attese, "fattore", None))):
            filo = threading.Thread(target=agente_nell_ospite)
            filo.start()
            self.addCleanup(filo.join, ATTESA_MASSIMA)
            ricevuto, messaggi = b"", []
            presa.sendall(agente.messaggio(b"R", json.dumps(richiesta(
                ["sh", "-c", "echo gira; while :; do echo ancora; sleep 0.05; done"],
                fattore=30)).encode()))
            while not any(tipo == b"1" for tipo, _ in messaggi):
                parte = presa.recv(65536)
                self.assertNotEqual(parte, b"", "l'agente ha chiuso la porta")
                nuovi, ricevuto = agente.separa(ricevuto + parte)
                messaggi += nuovi
            # Da qui l'agente non scrive piu' sulla porta, e la legge ancora.
            presa.shutdown(socket.SHUT_RD)
            filo.join(ATTESA_MASSIMA)
            self.assertFalse(filo.is_alive(), "l'agente non e' finito")
        self.assertIsInstance(esito.get("errore"), OSError)
        self.assertEqual(fattori and set(fattori), {30}, fattori)


class Orologio:
    """Il tempo di agente.smonta, che passa solo quando dorme: i tentativi
    non dipendono da quanto e' carica la macchina."""

    def __init__(self):
        self.adesso = 0.0

    def monotonic(self):
        return self.adesso

    def sleep(self, secondi):
        self.adesso += secondi


class Smonta(unittest.TestCase):
    def test_una_cartella_occupata_si_riprova_per_un_tempo_dato(self):
        """umount finto, occupato le prime volte: chi finisce di chiudere
        i suoi file entro l'attesa data lascia smontare, chi no si dice."""
        montaggi = self.enterContext(tempfile.NamedTemporaryFile())
        montaggi.write(b"condivisa0 /b 9p rw 0 0\ncondivisa1 /b/ospite 9p ro 0 0\n")
        montaggi.flush()
        casi = [("libera al terzo tentativo", 2, None),
                ("sempre occupata", 1000, "umount: /b: target is busy.")]
        for nome, occupata, atteso in casi:
            with self.subTest(nome):
                chiamate = []

                def umount(argomenti, **_):
                    chiamate.append(argomenti[1])
                    riuscito = argomenti[1] != b"/b" or chiamate.count(b"/b") > occupata
                    return subprocess.CompletedProcess(
                        argomenti, 0 if riuscito else 32,
                        stderr=b"" if riuscito else b"umount: /b: target is busy.\n")
                with mock.patch.object(agente.subprocess, "run", umount), \
                        mock.patch.object(agente, "time", Orologio()):
                    self.assertEqual(agente.smonta(1.2, montaggi.name), atteso)
                self.assertEqual(chiamate[:2], [b"/b/ospite", b"/b"])
                if atteso is None:
                    self.assertEqual(chiamate.count(b"/b"), 3)


class RigaDiComando(unittest.TestCase):
    """ospite.py come lo esegue chi sbaglia: un motivo di una riga, e nulla
    di cambiato."""

    def setUp(self):
        self.fuori = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))

    def ospite(self, *argomenti, redirezione="", ambiente=None, utente=None):
        # Un altro utente puo' non raggiungere ne' l'interprete di chi prova
        # (in /root) ne' le sorgenti (un clone in una cartella 0700): usa
        # quello di Debian, e una copia di esegui_windows/ospite che puo' leggere.
        interprete, programma = sys.executable, RADICE / "ospite" / "ospite.py"
        if utente is not None:
            interprete = "/usr/bin/python3"
            copia = self.fuori / "ospite-leggibile"
            if not copia.exists():
                shutil.copytree(RADICE / "ospite", copia)
                for percorso in [copia, *copia.rglob("*")]:
                    percorso.chmod(0o755 if percorso.is_dir() else 0o644)
            programma = copia / "ospite.py"
        comando = shlex.join([interprete, str(programma), *argomenti])
        return subprocess.run(["/bin/sh", "-c", f"exec {comando} {redirezione}"],
                              cwd=self.fuori, stdin=subprocess.DEVNULL,
                              env=dict(os.environ, **(ambiente or {})),
                              capture_output=True, text=True, timeout=60, check=False,
                              **({} if utente is None else
                                 {"user": utente, "group": utente, "extra_groups": []}))

    def ospite_finto(self, cartella):
        """La cartella dell'ospite fatta, con un sistema gia' pronto, e il
        PATH con busybox e un qemu finti: il qemu esegue l'agente sulla presa
        che riceve, senza montare nulla."""
        finti = self.fuori / "finti"
        finti.mkdir()
        busybox = finti / "busybox"
        busybox.write_bytes(elf64(False))
        (finti / "qemu-system-x86_64").write_text(
            f"#!{sys.executable}\nimport re, sys\n"
            f"sys.path.insert(0, {str(RADICE / 'ospite')!r})\nimport agente\n"
            "presa = re.search(r'socket,id=agente,fd=(\\d+)', ' '.join(sys.argv))\n"
            "agente.esegui(int(presa.group(1)), False)\n")
        for programma in finti.iterdir():
            programma.chmod(0o755)
        sistema.cartella_propria(cartella)
        deb = cartella / "linux-image-6.1.0-9-amd64_1_amd64.deb"
        deb.write_bytes(b"")
        pronto = cartella / sistema.nome_sistema(deb, busybox)
        pronto.mkdir()
        for nome in ("kernel", "initrd.img"):
            (pronto / nome).write_bytes(b"")
        return {"PATH": f"{finti}{os.pathsep}{os.environ['PATH']}"}

    def test_ogni_errore_e_una_riga(self):
        """Ogni caso (Errore): ospite.py si ferma con il motivo, di una riga
        se non e' un ospite guasto, che dice anche la console, e senza
        fare nulla."""
        # Chi non ha il permesso di fare la cartella dell'ospite: root lo
        # ha sempre, e lo si prova come un altro utente.
        senza_permesso = None if os.geteuid() != 0 else aiuti.ALTRO_UTENTE
        self.fuori.chmod(0o755)
        (self.fuori / "chiusa").mkdir(mode=0o555)
        non_utf8 = self.fuori / os.fsdecode(b"caff\xe8") / "ospite"
        con_ospite_finto = self.ospite_finto(non_utf8)
        casi = [
            Errore("standard output chiuso", [".", ".", "--", "true"],
                   "lo standard output e' chiuso", redirezione=">&-"),
            Errore("standard error chiuso", [".", ".", "--", "true"],
                   "lo standard error e' chiuso", redirezione="2>&-", dove="stdout"),
            Errore("nessuna cartella condivisa", ["nuova", "--", "true"],
                   "nessuna cartella condivisa"),
            Errore("un WINEPREFIX in una cartella che non c'e'", ["altra", ".", "--", "true"],
                   "non si apre il blocco /non/ce/wine.blocco",
                   ambiente={"WINEPREFIX": "/non/ce/wine"}),
            Errore("la cartella dell'ospite dietro un file",
                   ["/etc/passwd/ospite", ".", "--", "true"],
                   "non si fa la cartella dell'ospite /etc/passwd/ospite: "
                   "/etc/passwd non e' una cartella"),
            Errore("la cartella dell'ospite dietro un file, a prepara",
                   ["prepara", "/etc/passwd/ospite"],
                   "non si fa la cartella dell'ospite /etc/passwd/ospite: "
                   "/etc/passwd non e' una cartella"),
            Errore("la cartella dell'ospite dove non si ha il permesso",
                   ["chiusa/ospite", ".", "--", "true"],
                   f"non si fa la cartella dell'ospite {self.fuori}/chiusa/ospite: "
                   "Permission denied", utente=senza_permesso),
            Errore("un'attesa scaduta, con la cartella dell'ospite non UTF-8",
                   ["--attesa", str(agente.Attese().fermata + 1), str(non_utf8), ".", "--",
                    "sleep", "60"],
                   # Con la macchina carica puo' scadere anche l'avvio.
                   cliente.NOTA_SCADENZA.strip(), ambiente=con_ospite_finto,
                   una_riga=False),
            Errore("--attesa senza valore", ["--attesa"], "--attesa '': vuole i secondi"),
            Errore("manca qemu, prima di cercare il kernel", ["nuova", ".", "--", "true"],
                   "manca qemu-system-x86_64", ambiente={"PATH": str(self.fuori / "vuota")})]
        # Con l'ospite finto: se il valore passasse, il comando girerebbe
        # subito, e la prova fallirebbe senza avviare un ospite vero.
        casi += [Errore(f"un'attesa {valore}",
                        ["--attesa", valore, str(non_utf8), ".", "--", "true"],
                        f"--attesa '{valore}': vuole i secondi", ambiente=con_ospite_finto)
                 for valore in ("inf", "nan", "0", "-5", "1e10", "x",
                                str(agente.Attese().fermata), str(ospite.ATTESA_LIMITE + 1))]
        # Il fattore moltiplica anche la fermata, che l'attesa deve superare;
        # l'ospite, emulato, ne vuole almeno 10.
        fermata_20 = agente.Attese(20).fermata
        casi += [Errore(f"un'attesa {attesa} con il fattore {fattore}",
                        ["--fattore", fattore, "--attesa", attesa, str(non_utf8), ".", "--",
                         "true"], motivo, ambiente=con_ospite_finto)
                 for fattore, attesa, motivo in (
                     ("20", f"{fermata_20:g}",
                      f"--attesa '{fermata_20:g}': vuole i secondi che il cliente ha in "
                      f"tutto, dalla sua partenza: un numero maggiore di {fermata_20:g} "
                      f"(quanto serve a fermare l'ospite) e al piu' {ospite.ATTESA_LIMITE}"),
                     ("0", "3000", "--fattore '0': vuole il fattore"),
                     ("1", "3000", "--fattore '1': vuole il fattore delle attese, come "
                                   "ORDINA_FATTORE_ATTESE: un numero da 10 in su, perche' "
                                   "l'ospite e' emulato"),
                     ("9.5", "3000", "--fattore '9.5': vuole il fattore"),
                     ("x", "3000", "--fattore 'x': vuole il fattore"),
                     ("nan", "3000", "--fattore 'nan': vuole il fattore"),
                     ("inf", "3000", "--fattore 'inf': vuole il fattore"),
                     # La fermata, per il fattore, non sta in una settimana:
                     # lo dice --fattore, non --attesa.
                     ("100000", str(ospite.ATTESA_LIMITE),
                      "--fattore '100000': troppo grande: la fermata dell'ospite "
                      f"({agente.Attese(100000).fermata:.0f} s) non sta in una settimana"))]
        if os.geteuid() == 0:
            # Le cartelle di un altro utente, come le vede chi non e' root:
            # una cartella dell'ospite (0700, segnata) e una cartella 0700
            # che la contiene.
            altrui = self.fuori / "altrui"
            sistema.cartella_propria(altrui)
            privata = self.fuori / "privata"
            privata.mkdir(mode=0o700)
            for argomenti, percorso in (([str(altrui), ".", "--", "true"], altrui),
                                        (["prepara", str(altrui)], altrui),
                                        ([str(privata / "ospite"), ".", "--", "true"], privata),
                                        (["prepara", str(privata / "ospite")], privata)):
                casi.append(Errore(f"{percorso.name}, {argomenti[0]!r}", argomenti,
                                   f"Permission denied: {percorso}/",
                                   utente=aiuti.ALTRO_UTENTE))
        for caso in casi:
            with self.subTest(caso.nome):
                esito = self.ospite(*caso.argomenti, redirezione=caso.redirezione,
                                    ambiente=caso.ambiente, utente=caso.utente)
                self.assertNotEqual(esito.returncode, 0)
                detto = getattr(esito, caso.dove)
                self.assertIn(caso.motivo, detto)
                if caso.una_riga:
                    self.assertEqual(len(detto.strip().splitlines()), 1, detto)
                self.assertNotIn("Traceback", esito.stdout + esito.stderr)
                # Un valore sbagliato ferma prima di fare qualunque cosa.
                self.assertFalse((self.fuori / "nuova").exists())
        # Solo l'attesa scaduta ha avviato un ospite, e il suo motivo resta,
        # con i byte del percorso.
        self.assertEqual(len(list(non_utf8.glob("corsa-*"))), 1)
        motivi = list(non_utf8.glob(f"corsa-*/{ospite.MOTIVO}"))
        self.assertEqual(len(motivi), 1)
        self.assertIn(os.fsencode(non_utf8), motivi[0].read_bytes())

    def test_il_disco_pieno_o_in_sola_lettura_e_una_riga(self):
        """La cartella dell'ospite, con un sistema gia' pronto, in un tmpfs
        di uno spazio dei nomi di montaggio suo, senza piu' inode liberi o
        in sola lettura: ospite.py non vi fa la sua corsa, e lo dice in una
        riga con il percorso."""
        if os.geteuid() != 0:
            self.skipTest("serve root per montare un tmpfs")
        cartella = self.fuori / "ospite"
        ambiente = self.ospite_finto(cartella)
        # Con il blocco gia' fatto, il disco pieno si vede alla corsa.
        (cartella / sistema.BLOCCO).touch(mode=0o600)
        monta = ('mount -t tmpfs tmpfs "$1" && cp -a "$2"/. "$1"/ && '
                 'case $3 in '
                 'pieno) mount -o remount,nr_inodes=$(find "$1" | wc -l) "$1" ;; '
                 'sola-lettura) mount -o remount,ro "$1" ;; esac && shift 3 && exec "$@"')
        for modo, motivo in (("pieno", "No space left on device"),
                             ("sola-lettura", "Read-only file system")):
            with self.subTest(modo):
                montata = self.fuori / modo
                montata.mkdir()
                esito = subprocess.run(
                    ["unshare", "--mount", "sh", "-c", monta, "sh", montata, cartella, modo,
                     sys.executable, RADICE / "ospite" / "ospite.py", montata, self.fuori, "--",
                     "true"], cwd=self.fuori, stdin=subprocess.DEVNULL,
                    env=dict(os.environ, **ambiente), capture_output=True, text=True,
                    timeout=ATTESA_MASSIMA, check=False)
                self.assertEqual(esito.returncode, 1, esito.stderr)
                self.assertIn(motivo, esito.stderr)
                self.assertRegex(esito.stderr, f"^ospite: [^\n]*{re.escape(str(montata))}/"
                                 r"[^\n]*\n$")

    def test_una_cartella_non_sua_resta_com_era(self):
        """Come cartella dell'ospite, una dell'utente (qui la corrente, per
        uno scambio di argomenti): rifiutata, con i suoi file e il suo
        modo."""
        (self.fuori / "sistema-mio").mkdir()
        (self.fuori / "sistema-mio" / "f").write_text("mio\n")
        (self.fuori / "linux-image-mio_1_amd64.deb").write_text("mio\n")
        (self.fuori / "scarico-mio").mkdir()
        os.chmod(self.fuori, 0o755)
        prima = sorted(str(p.relative_to(self.fuori)) for p in self.fuori.rglob("*"))
        for argomenti in ([".", ".", "--", "true"], ["prepara", "."]):
            with self.subTest(argomenti[0]):
                esito = self.ospite(*argomenti)
                self.assertNotEqual(esito.returncode, 0)
                self.assertIn("non e' una cartella dell'ospite", esito.stderr)
                self.assertEqual(len(esito.stderr.strip().splitlines()), 1, esito.stderr)
                self.assertEqual(sorted(str(p.relative_to(self.fuori))
                                        for p in self.fuori.rglob("*")), prima)
                self.assertEqual(os.stat(self.fuori).st_mode & 0o777, 0o755)


@dataclasses.dataclass
class Prefisso:
    """Due che vogliono il prefisso: se c'e', chi lo tiene (un ospite o
    avvio.sh), la cartella condivisa dal secondo, che cosa gli succede
    mentre il secondo aspetta (None: il secondo non aspetta) e se alla
    fine c'e'."""
    nome: str
    c_e: bool
    chi: str
    condivisa: str
    durante: str
    alla_fine: bool


# Un ^C a ospite.py mentre aspetta apt (un apt-cache finto che non
# risponde): gli argomenti, e la riga che si dice.
Interrotto = collections.namedtuple("Interrotto", "nome argomenti riga")


class InterrottoPrimaDellOspite(unittest.TestCase):
    def test_un_solo_rigo_e_lo_stato_di_sigint(self):
        """^C mentre prepara fa il sistema, o mentre un ospite aspetta il
        suo sistema: una riga, lo stato 130, nessun traceback, e
        apt-cache non resta."""
        fuori = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        finti = fuori / "finti"
        finti.mkdir()
        (finti / "busybox").write_bytes(elf64(False))
        segno = fuori / "apt-chiesto"
        (finti / "apt-cache").write_text(f'#!/bin/sh\necho $$ >"{segno}"\nexec sleep 600\n')
        for programma in finti.iterdir():
            programma.chmod(0o755)
        # Con un qemu qualunque: l'ospite non parte prima del sistema.
        (finti / "qemu-system-x86_64").symlink_to("/bin/false")
        ambiente = dict(os.environ, PATH=f"{finti}{os.pathsep}{os.environ['PATH']}")
        casi = [Interrotto("prepara", ["prepara", str(fuori / "ospite")],
                           "ospite: SIGINT: interrotto, prima di avviare un ospite"),
                Interrotto("un ospite, prima del sistema",
                           [str(fuori / "ospite"), str(fuori), "--", "true"],
                           "ospite: SIGINT: fermo l'ospite, al piu' in "
                           f"{agente.Attese().fermata:g} s")]
        for caso in casi:
            with self.subTest(caso.nome):
                segno.unlink(missing_ok=True)
                processo = subprocess.Popen(
                    [sys.executable, RADICE / "ospite" / "ospite.py", *caso.argomenti],
                    cwd=fuori, env=ambiente, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    # Come da un terminale, anche se chi prova ignora SIGINT.
                    preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
                self.addCleanup(processo.communicate)
                self.addCleanup(processo.kill)
                scadenza = time.monotonic() + ATTESA_MASSIMA
                while not segno.exists() and processo.poll() is None:
                    self.assertLess(time.monotonic(), scadenza, "apt-cache non e' chiesto")
                    time.sleep(0.05)
                if processo.poll() is not None:
                    self.fail(f"ospite.py e' finito prima: {processo.communicate()}")
                apt = int(segno.read_text() or 0)
                processo.send_signal(signal.SIGINT)
                uscita, errore = processo.communicate(timeout=ATTESA_MASSIMA)
                self.assertEqual(processo.returncode, 128 + signal.SIGINT, errore)
                self.assertEqual(errore, caso.riga + "\n")
                self.assertEqual(uscita, "")
                self.assertFalse(os.path.exists(f"/proc/{apt}/cmdline")
                                 and pathlib.Path(f"/proc/{apt}/cmdline").read_bytes(),
                                 "apt-cache e' rimasto")


class PrefissoPerSe(unittest.TestCase):
    def test_chi_aspetta_chi_per_il_prefisso(self):
        """Un prefisso che c'e' lo usano piu' ospiti insieme, ciascuno sotto
        la sua copia; quello che non c'e', o che contiene una cartella
        condivisa, uno solo, e chi lo fa lo tiene per se', anche da Wine di
        qui (il flock esclusivo di avvio.sh).  Chi aspetta guarda di nuovo
        il prefisso quando ha il blocco."""
        codice = ("import json, os, sys; sys.path.insert(0, sys.argv[1]); import ospite\n"
                  "with ospite.prefisso_per_se(os.environ, sys.argv[2:]) as coperte:\n"
                  "    print(json.dumps(coperte), flush=True)")
        # Il secondo lo copre se c'e' e non ha cartelle condivise dentro.
        casi = [Prefisso("da fare, mentre un ospite lo fa", False, "ospite", ".", "niente",
                         False),
                Prefisso("fatto, mentre un ospite lo usa", True, "ospite", ".", None, True),
                Prefisso("fatto, mentre Wine di qui lo avvia", True, "avvio.sh", ".", "niente",
                         True),
                Prefisso("fatto durante l'attesa", False, "avvio.sh", ".", "fatto", True),
                Prefisso("tolto durante l'attesa", True, "avvio.sh", ".", "tolto", False),
                Prefisso("con una cartella condivisa dentro", True, "ospite", "wine/drive_c",
                         "niente", True)]
        for caso in casi:
            with self.subTest(caso.nome), contextlib.ExitStack() as pila:
                cartella = pila.enter_context(tempfile.TemporaryDirectory())
                prefisso = cartella + "/wine"
                if caso.c_e:
                    os.mkdir(prefisso)
                primo = pila.enter_context(contextlib.ExitStack())
                if caso.chi == "ospite":
                    coperte = primo.enter_context(ospite.prefisso_per_se({"WINEPREFIX": prefisso}))
                    self.assertEqual(coperte, [prefisso] if caso.c_e else [])
                else:
                    primo.enter_context(sistema.bloccato(f"{prefisso}.blocco"))
                secondo = subprocess.Popen(
                    [sys.executable, "-c", codice, RADICE / "ospite",
                     os.path.join(cartella, caso.condivisa)],
                    env=dict(os.environ, WINEPREFIX=prefisso), stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True)
                pila.callback(secondo.communicate)
                pila.callback(secondo.kill)
                if caso.durante is not None:
                    self.assertTrue(select.select([secondo.stderr], [], [], ATTESA_MASSIMA)[0],
                                    "il secondo non dice che aspetta")
                    self.assertIn(f"aspetto chi sta usando il prefisso {prefisso}",
                                  secondo.stderr.readline())
                    self.assertIsNone(secondo.poll())
                    if caso.durante == "fatto":
                        os.mkdir(prefisso)
                    elif caso.durante == "tolto":
                        os.rmdir(prefisso)
                    primo.close()
                uscita, errore = secondo.communicate(timeout=ATTESA_MASSIMA)
                copre = caso.alla_fine and caso.condivisa == "."
                self.assertEqual(json.loads(uscita), [prefisso] if copre else [], errore)
                self.assertEqual(os.path.isdir(prefisso), caso.alla_fine)


# Un qemu finto per ospite.py: dopo un "avvio" di AVVIO secondi esegue
# l'agente sulla presa che ospite.py gli da', come la porta dell'ospite.
QEMU_FINTO = """#!{python}
import os, sys, time
presa = next(int(a.rsplit("=", 1)[1]) for a in sys.argv
             if a.startswith("socket,id=agente,fd="))
time.sleep({avvio})
os.dup2(presa, 0)
os.execv(sys.executable, [sys.executable, {agente!r}, "-"])
"""


@dataclasses.dataclass
class Scadenza:
    """Un cliente che arriva alla sua scadenza: i secondi dell'avvio
    dell'ospite, se il prefisso e' occupato, i secondi dati oltre la
    fermata, che cosa si dice e al piu' in quanti secondi."""
    nome: str
    avvio: float
    occupato: bool
    oltre: float
    motivo: str
    durata: float


# Chi legge lo standard output del cliente lo tiene aperto e non legge
# mai: i secondi dati oltre la fermata, il segnale (None: nessuno), lo
# stato del cliente e parte del motivo.
LettoreFermo = collections.namedtuple("LettoreFermo", "nome oltre segnale stato motivo")


def pieno_per(tubo):
    """I byte nel tubo, ancora da leggere."""
    return struct.unpack("i", fcntl.ioctl(tubo, termios.FIONREAD, b"\0" * 4))[0]


class OspiteFinto(unittest.TestCase):
    """ospite.py intero, con un qemu finto che esegue l'agente qui e un
    sistema gia' fatto: la scadenza e i segnali."""

    def setUp(self):
        self.fuori = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        self.programmi = self.fuori / "bin"
        self.programmi.mkdir()
        busybox = self.programmi / "busybox"
        busybox.write_bytes(elf64(False))
        busybox.chmod(0o755)
        self.cartella = sistema.cartella_propria(self.fuori / "ospite")
        deb = self.cartella / "linux-image-finto_1_amd64.deb"
        deb.write_bytes(b"")
        pronto = self.cartella / sistema.nome_sistema(deb, busybox)
        pronto.mkdir()
        for nome in ("kernel", "initrd.img"):
            (pronto / nome).write_bytes(b"")
        self.prefisso = self.fuori / "wine"

    def avvia(self, attesa, avvio, comando, lavoro, prefisso=False, uscita=subprocess.PIPE):
        """ospite.py in un gruppo di processi suo, come da un terminale;
        il qemu finto si avvia in avvio secondi.  uscita e' il suo
        standard output."""
        qemu = self.programmi / "qemu-system-x86_64"
        qemu.write_text(QEMU_FINTO.format(python=sys.executable, avvio=avvio,
                                          agente=str(RADICE / "ospite" / "agente.py")))
        qemu.chmod(0o755)
        ambiente = aiuti.ambiente_senza_wine()
        ambiente.pop("ORDINA_MISURE", None)
        ambiente["PATH"] = os.pathsep.join([str(self.programmi), os.environ["PATH"]])
        if prefisso:
            ambiente["WINEPREFIX"] = str(self.prefisso)
        cliente = subprocess.Popen(
            [sys.executable, RADICE / "ospite" / "ospite.py", "--attesa", str(attesa),
             self.cartella, lavoro, "--", *comando],
            cwd=lavoro, env=ambiente, stdin=subprocess.DEVNULL, stdout=uscita,
            stderr=subprocess.PIPE, text=True, process_group=0)
        self.addCleanup(cliente.communicate)
        self.addCleanup(cliente.kill)
        return cliente

    def lavoro(self):
        return pathlib.Path(tempfile.mkdtemp(dir=self.fuori, prefix="lavoro-"))

    def test_l_attesa_conta_dall_avvio_del_cliente(self):
        """Cio' che viene prima del comando (il prefisso occupato, l'avvio
        dell'ospite) consuma l'attesa data: il cliente smette quando resta
        solo la fermata, non un'attesa intera dopo."""
        fermata = agente.Attese().fermata
        # I secondi, per il fattore delle attese, se la macchina e' carica.
        f = aiuti.fattore_attese()
        casi = [Scadenza("il prefisso occupato", avvio=0, occupato=True, oltre=2 * f,
                         motivo="il comando non e' partito in", durata=2 * f),
                Scadenza("un avvio che non finisce", avvio=3600, occupato=False, oltre=2 * f,
                         motivo="l'ospite non e' arrivato al suo init in", durata=2 * f),
                Scadenza("un avvio lento", avvio=2 * f, occupato=False, oltre=6 * f,
                         motivo="sleep: il comando non e' finito in", durata=4 * f)]
        for caso in casi:
            with self.subTest(caso.nome), contextlib.ExitStack() as pila:
                if caso.occupato:
                    pila.enter_context(sistema.bloccato(f"{self.prefisso}.blocco"))
                cliente = self.avvia(fermata + caso.oltre, caso.avvio, ["sleep", "3600"],
                                     self.lavoro(), prefisso=caso.occupato)
                try:
                    _, errore = cliente.communicate(timeout=caso.oltre + ATTESA_MASSIMA)
                except subprocess.TimeoutExpired:
                    cliente.kill()
                    self.fail(f"il cliente non ha smesso dopo {caso.oltre} s dei "
                              f"{fermata + caso.oltre} dati: {cliente.communicate()[1]}")
                self.assertEqual(cliente.returncode, 1, errore)
                trovato = re.search(re.escape(caso.motivo) + r" (\d+) s \(l'attesa data conta "
                                    r"dall'avvio", errore)
                self.assertIsNotNone(trovato, errore)
                self.assertLessEqual(int(trovato.group(1)), caso.durata, errore)

    def test_chi_legge_e_fermo_non_ferma_il_cliente(self):
        """Lo standard output del cliente e' un tubo che chi legge tiene
        aperto e non legge mai, mentre il comando scrive senza fine: il
        cliente smette comunque alla sua scadenza, o al SIGTERM, e ferma
        il comando."""
        f = aiuti.fattore_attese()
        fermata = agente.Attese().fermata
        casi = [LettoreFermo("la scadenza", 2 * f, None, 1,
                             "sh: il comando non e' finito in"),
                LettoreFermo("SIGTERM", 600, signal.SIGTERM, 128 + signal.SIGTERM,
                             "ospite: SIGTERM: fermo l'ospite")]
        for caso in casi:
            with self.subTest(caso.nome):
                lettura, scrittura = os.pipe()
                self.addCleanup(os.close, lettura)
                with open(scrittura, "wb", closefd=True) as uscita:
                    cliente = self.avvia(fermata + caso.oltre, 0,
                                         ["sh", "-c", "echo gira >&2; exec yes"],
                                         self.lavoro(), uscita=uscita)
                self.assertEqual(cliente.stderr.readline(), "gira\n", "il comando non gira")
                # Il segnale arriva a tubo pieno, quando il cliente ha altro
                # da scrivere.
                capienza = fcntl.fcntl(lettura, fcntl.F_GETPIPE_SZ)
                scadenza = time.monotonic() + ATTESA_MASSIMA
                while pieno_per(lettura) < capienza and cliente.poll() is None:
                    self.assertLess(time.monotonic(), scadenza, "il tubo non si riempie")
                    time.sleep(0.05)
                if caso.segnale is not None:
                    cliente.send_signal(caso.segnale)
                # Fermato, ha solo la fermata; se no, anche i secondi in piu'.
                resta = fermata + ATTESA_MASSIMA + (caso.oltre if caso.segnale is None else 0)
                try:
                    _, errore = cliente.communicate(timeout=resta)
                except subprocess.TimeoutExpired:
                    cliente.kill()
                    self.fail(f"il cliente e' fermo a scrivere: {cliente.communicate()[1]}")
                self.assertEqual(cliente.returncode, caso.stato, errore)
                self.assertIn(caso.motivo, errore)
                self.assertNotIn("Traceback", errore)

    def test_un_altro_segnale_non_interrompe_la_fermata(self):
        """^C al gruppo del cliente mentre il comando gira: il comando,
        lento a fermarsi, ha tutto il suo tempo anche se durante la
        fermata arriva un altro segnale, che si dice soltanto.  Lo stato e'
        quello del primo."""
        comando = ["sh", "-c", "trap 'touch preso; sleep 2; echo fermato >fermato; exit 7' "
                   "TERM; echo gira; while :; do sleep 0.1; done"]
        for secondo in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(secondo.name):
                lavoro = self.lavoro()
                cliente = self.avvia(agente.Attese().fermata + 60, 0, comando, lavoro)
                self.assertEqual(cliente.stdout.readline(), "gira\n", "il comando non gira")
                os.killpg(cliente.pid, signal.SIGINT)
                # Con la macchina carica il SIGTERM al comando puo' tardare:
                # un cliente che non lo manda finisce comunque entro la sua
                # fermata.
                scadenza = time.monotonic() + agente.Attese().fermata + ATTESA_MASSIMA
                while time.monotonic() < scadenza:
                    if (lavoro / "preso").exists() or cliente.poll() is not None:
                        break
                    select.select([], [], [], 0.05)
                self.assertTrue((lavoro / "preso").exists(), "il comando non si ferma")
                os.killpg(cliente.pid, secondo)
                uscita, errore = cliente.communicate(
                    timeout=agente.Attese().fermata + ATTESA_MASSIMA)
                self.assertEqual(cliente.returncode, 128 + signal.SIGINT, errore)
                self.assertTrue((lavoro / "fermato").exists(),
                                f"la fermata e' stata interrotta: {errore}")
                self.assertEqual(uscita, "")
                righe = errore.splitlines()
                self.assertEqual(righe[0], "ospite: SIGINT: fermo l'ospite, al piu' in "
                                 f"{agente.Attese().fermata:g} s", errore)
                self.assertTrue(any(riga.startswith(f"ospite: {secondo.name}: l'ospite si "
                                                    "sta gia' fermando") for riga in righe),
                                errore)


class QemuConIlGenitore(unittest.TestCase):
    def test_il_figlio_finisce_con_chi_l_ha_avviato(self):
        genitore = subprocess.Popen(
            [sys.executable, "-c", "import os, subprocess, sys, time; "
             f"sys.path.insert(0, {str(RADICE / 'ospite')!r}); import ospite; "
             "figlio = subprocess.Popen(['sleep', '60'], preexec_fn=lambda g=os.getpid(): "
             "ospite.muori_con_il_genitore(g)); print(figlio.pid, flush=True); "
             "time.sleep(60)"], stdout=subprocess.PIPE)
        self.addCleanup(genitore.wait)
        self.addCleanup(genitore.kill)
        figlio = int(genitore.stdout.readline())
        genitore.stdout.close()
        fine = os.pidfd_open(figlio)
        self.addCleanup(os.close, fine)
        genitore.kill()
        self.assertTrue(select.select([fine], [], [], ATTESA_MASSIMA)[0],
                        "il figlio e' sopravvissuto al genitore ucciso")


class Guasti(unittest.TestCase):
    """Che cosa dice un guasto: la console dell'ospite e cio' che ha scritto
    qemu."""

    def setUp(self):
        self.corsa = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))

    def test_il_messaggio_dice_console_e_qemu(self):
        console = (["init-ordina: avvio", "init-ordina: l'agente e' finito con 1"]
                   + [f"riga {numero}" for numero in range(40)])
        (self.corsa / "console.log").write_text("\n".join(console) + "\n")
        (self.corsa / "qemu.log").write_text("qemu: terminating on signal 15\n")
        messaggio = str(cliente.Guasto("la causa", self.corsa))
        self.assertTrue(messaggio.startswith("la causa\n"))
        self.assertIn("init-ordina: l'agente e' finito con 1", messaggio)
        self.assertIn("riga 39", messaggio)
        self.assertNotIn("riga 10\n", messaggio)
        self.assertIn(str(self.corsa / "qemu.log"), messaggio)
        self.assertIn("terminating on signal 15", messaggio)

    def test_senza_console_lo_dice(self):
        messaggio = str(cliente.Guasto("la causa", self.corsa))
        self.assertIn("(vuota)", messaggio)
        self.assertNotIn("qemu.log", messaggio)


def elf64(interprete, note=b""):
    """Un ELF a 64 bit minimo, con un segmento caricabile e, se chiesti,
    l'intestazione PT_INTERP di un programma dinamico e un segmento PT_NOTE
    con note."""
    tipi = ([3] if interprete else []) + [1] + ([4] if note else [])
    testa = (b"\x7fELF\x02\x01\x01" + bytes(9)
             + struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0x401000, 64, 0, 0, 64, 56,
                           len(tipi), 0, 0, 0))
    dopo = 64 + 56 * len(tipi)
    return testa + b"".join(
        struct.pack("<IIQQQQQQ", tipo, 5, dopo if tipo == 4 else 0, 0x400000, 0x400000,
                    len(note) if tipo == 4 else 64, 64, 0x1000) for tipo in tipi) + note


def nota(nome, genere):
    """Una nota ELF con nome e genere, e quattro byte di contenuto."""
    return (struct.pack("<III", len(nome), 4, genere) + nome + bytes(-len(nome) % 4)
            + bytes(4))


def bzimage(carico, versione=0x20f, settori=1):
    """Un bzImage finto: l'intestazione del protocollo di avvio, i settori di
    setup (0 vuol dire 4) e il carico a payload_offset."""
    testa = bytearray(((settori or 4) + 1) * 512)
    testa[0x1f1] = settori
    testa[0x202:0x208] = b"HdrS" + struct.pack("<H", versione)
    testa[0x248:0x250] = struct.pack("<II", 16, len(carico))
    return bytes(testa) + bytes(16) + carico


def pacchetto_finto(cartella, moduli, versione="1", dentro=(), vmlinuz=None):
    """Un .deb con vmlinuz (se manca, b"kernel VERSIONE") e i moduli dati,
    come quello del kernel, e quelli che il kernel ha gia' dentro in
    modules.builtin."""
    radice = cartella / f"radice-{versione}"
    kernel = radice / "lib/modules/6.1.0-9-amd64/kernel"
    (radice / "DEBIAN").mkdir(parents=True)
    (radice / "DEBIAN/control").write_text(
        f"Package: linux-image-6.1.0-9-amd64\nVersion: {versione}\nArchitecture: amd64\n"
        "Maintainer: prova <prova@example.org>\nDescription: prova\n")
    (radice / "boot").mkdir()
    (radice / "boot/vmlinuz-6.1.0-9-amd64").write_bytes(
        vmlinuz or b"kernel " + versione.encode())
    for nome in moduli:
        (kernel / nome).parent.mkdir(parents=True, exist_ok=True)
        (kernel / nome).with_suffix(".ko").write_bytes(nome.encode())
    kernel.mkdir(parents=True, exist_ok=True)
    (kernel.parent / "modules.builtin").write_text(
        "".join(f"kernel/{nome}.ko\n" for nome in dentro))
    deb = cartella / f"linux-image-6.1.0-9-amd64_{versione}_amd64.deb"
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

    def test_moduli_in_ordine_di_dipendenza_e_init_e_agente_dentro(self):
        percorsi = [f"drivers/{nome}" for nome in reversed(sistema.MODULI)]
        vmlinuz, moduli = sistema.estrai(pacchetto_finto(self.cartella, percorsi))
        self.assertEqual(vmlinuz, b"kernel 1")
        voci = voci_cpio(sistema.initramfs(moduli, "/bin/sh"))
        caricati = [dati.decode() for nome, _, dati in voci if nome.startswith("moduli/")]
        self.assertEqual(caricati, [f"drivers/{nome}" for nome in sistema.MODULI])
        modi = {nome: modo for nome, modo, _ in voci}
        self.assertEqual(modi["init"], 0o100755)
        self.assertEqual(modi["bin/busybox"], 0o100755)
        self.assertEqual(modi["dev/console"], 0o20600)
        contenuti = {nome: dati for nome, _, dati in voci}
        for nome in ("init", "agente.py"):
            self.assertEqual(contenuti[nome], (RADICE / "ospite" / nome).read_bytes())

    def test_il_kernel_senza_il_bzimage_se_qemu_lo_avvia_cosi(self):
        """L'ELF compresso con xz nel bzImage, dove ha l'entrata PVH, che
        qemu avvia senza decomprimere nulla; in ogni altro caso il bzImage
        com'e', e uno con l'xz guasto e' un pacchetto guasto."""
        pvh = elf64(False, nota(b"Linux\0", 6) + nota(b"Xen\0", 18))
        senza_pvh = elf64(False, nota(b"Xen\0", 5) + nota(b"Linux\0", 18))
        # Nome, vmlinuz nel pacchetto, kernel atteso (None: vmlinuz stesso).
        casi = [("ELF con l'entrata PVH", bzimage(lzma.compress(pvh)), pvh),
                ("ELF senza l'entrata PVH", bzimage(lzma.compress(senza_pvh)), None),
                ("compresso con gzip", bzimage(gzip.compress(pvh)), None),
                ("setup_sects 0, cioe' 4 settori", bzimage(lzma.compress(pvh), settori=0), pvh),
                ("protocollo di avvio prima di 2.08",
                 bzimage(lzma.compress(pvh), versione=0x207), None),
                ("non un bzImage", lzma.compress(pvh), None)]
        percorsi = [f"d/{nome}" for nome in sistema.MODULI]
        for numero, (nome, vmlinuz, atteso) in enumerate(casi):
            with self.subTest(nome):
                deb = pacchetto_finto(self.cartella, percorsi, str(numero), vmlinuz=vmlinuz)
                self.assertEqual(sistema.estrai(deb)[0], atteso or vmlinuz)
        compresso = lzma.compress(pvh)
        for numero, (nome, carico) in enumerate([
                ("rovinato", compresso[:-40] + bytes(40)),
                ("troncato", compresso[:len(compresso) // 2])], start=90):
            with self.subTest(nome), self.assertRaisesRegex(
                    sistema.Guasto, "e' guasto: il kernel compresso"):
                sistema.estrai(pacchetto_finto(self.cartella, percorsi, str(numero),
                                               vmlinuz=bzimage(carico)))

    def test_un_modulo_che_il_kernel_ha_dentro_non_serve(self):
        fuori = [nome for nome in sistema.MODULI if nome != "fscache"]
        _, moduli = sistema.estrai(pacchetto_finto(
            self.cartella, [f"d/{nome}" for nome in fuori], dentro=["fs/fscache/fscache"]))
        self.assertEqual(moduli, [f"d/{nome}".encode() for nome in fuori])

    def test_un_pacchetto_senza_un_modulo_o_troncato_si_dice(self):
        deb = pacchetto_finto(self.cartella, [f"d/{nome}" for nome in sistema.MODULI[1:]])
        with self.assertRaisesRegex(sistema.Mancante, sistema.MODULI[0]):
            sistema.estrai(deb)
        troncato = self.cartella / "troncato.deb"
        troncato.write_bytes(deb.read_bytes()[:len(deb.read_bytes()) // 2])
        with self.assertRaisesRegex(sistema.Mancante, f"{troncato} e' guasto"):
            sistema.estrai(troncato)


class BusyboxStatico(unittest.TestCase):
    def setUp(self):
        self.cartella = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))

    def programma(self, nome, dati):
        percorso = self.cartella / nome
        percorso.parent.mkdir(exist_ok=True)
        percorso.write_bytes(dati)
        percorso.chmod(0o755)
        return percorso

    def test_statico_solo_senza_caricatore_dinamico(self):
        casi = [("ELF a 64 bit statico", elf64(False), True),
                ("ELF a 64 bit dinamico", elf64(True), False),
                ("ELF a 32 bit", b"\x7fELF\x01" + elf64(False)[5:], False),
                ("troncato", elf64(False)[:40], False),
                ("uno script", b"#!/bin/sh\n", False)]
        for nome, dati, atteso in casi:
            with self.subTest(nome):
                self.assertIs(sistema.statico(self.programma("p", dati)), atteso)
        self.assertFalse(sistema.statico(sys.executable))

    def test_il_primo_statico_nel_path(self):
        dinamico = self.programma("a/busybox", elf64(True))
        statico = self.programma("b/busybox", elf64(False))
        percorsi = os.pathsep.join([str(self.cartella / "vuota"), str(dinamico.parent),
                                    str(statico.parent)])
        self.assertEqual(sistema.busybox_statico(percorsi), str(statico))
        with self.assertRaises(sistema.Mancante) as mancante:
            sistema.busybox_statico(str(dinamico.parent))
        self.assertIn(str(dinamico), str(mancante.exception))
        self.assertIn(sistema.APT_BUSYBOX, str(mancante.exception))


class CartellaDellOspite(unittest.TestCase):
    """La cartella dell'ospite che non c'e' ancora, fatta dal primo avvio."""

    def test_fatta_intera_prima_di_comparire(self):
        """A ogni cartella fatta accanto alla cartella dell'ospite la si
        guarda (os.mkdir finto), con umask 0: deve essere gia' aperta al
        solo proprietario.  Con un secondo primo avvio che, in quel
        momento, fa tutta la sua: nessuno rifiuta l'altro, e restano solo
        la cartella e il suo segno."""
        mkdir = os.mkdir
        vecchia = os.umask(0)
        self.addCleanup(os.umask, vecchia)
        for nome, con_un_secondo in (("da sola", False), ("due primi avvii insieme", True)):
            with self.subTest(nome):
                build = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
                cartella = build / "ospite"
                fatte, secondo = [], []

                def mkdir_guardato(percorso, *argomenti, **opzioni):
                    mkdir(percorso, *argomenti, **opzioni)
                    if pathlib.Path(percorso).parent != build:
                        return
                    fatte.append((percorso, os.stat(percorso).st_mode & 0o777))
                    if con_un_secondo and not secondo:
                        secondo.append(None)
                        secondo[0] = sistema.cartella_propria(cartella)
                with mock.patch.object(os, "mkdir", mkdir_guardato):
                    self.assertEqual(sistema.cartella_propria(cartella), cartella)
                self.assertEqual(secondo, [cartella] if con_un_secondo else [])
                self.assertTrue(fatte)
                for percorso, modo in fatte:
                    self.assertEqual(modo, 0o700, percorso)
                self.assertEqual(os.listdir(build), ["ospite"])
                self.assertEqual(os.listdir(cartella), [sistema.SEGNO])
                self.assertEqual(os.stat(cartella).st_mode & 0o777, 0o700)


# Una cartella sotto la condivisa: dove sta, se ha il segno, se e' trovata.
Segnata = collections.namedtuple("Segnata", "nome percorso con_segno trovata")


class CartelleProtette(unittest.TestCase):
    """Nell'ospite, in sola lettura ogni cartella dell'ospite che sta nelle
    cartelle condivise, anche quelle delle altre build."""

    def test_le_cartelle_dell_ospite_sotto_le_condivise(self):
        """Ogni caso: dove sta, sotto la condivisa, una cartella con o senza
        il segno, e se e' trovata."""
        sorgenti = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        fuori = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        (sorgenti / "collegata").symlink_to(fuori)
        casi = [Segnata("di questa build", "build/windows-x86/ospite", True, True),
                Segnata("di un'altra build", "build/windows-x86-ospite/ospite", True, True),
                Segnata("con un altro nome", "altra/cartella-ospite", True, True),
                Segnata("senza il segno", "build/debug/ospite", False, False),
                Segnata("troppo in fondo", "a/b/c/ospite", True, False),
                Segnata("in una cartella nascosta", ".nascosta/ospite", True, False),
                Segnata("dietro un collegamento", "collegata/ospite", True, False),
                Segnata("dentro una trovata", "build/windows-x86/ospite/dentro", True, False)]
        for _, percorso, con_segno, _ in casi:
            (sorgenti / percorso).mkdir(parents=True)
            if con_segno:
                (sorgenti / percorso / sistema.SEGNO).write_text("")
        trovate = sistema.cartelle_segnate([str(sorgenti)])
        for nome, percorso, _, trovata in casi:
            with self.subTest(nome):
                self.assertIs(str(sorgenti / percorso) in trovate, trovata, trovate)
        self.assertEqual(len(trovate), 3, trovate)

    def test_la_richiesta_le_nomina_e_l_agente_le_chiude(self):
        """ospite.py le mette nella richiesta, con quella di questa build;
        l'agente (mount finto) le monta in sola lettura, quelle che ci
        sono."""
        build = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        altra = build / "altra" / "ospite"
        altra.mkdir(parents=True)
        (altra / sistema.SEGNO).write_text("")
        cartella = build / "ospite"
        richieste = []
        with mock.patch.object(sistema, "prepara", lambda *_, **__: cartella), \
                mock.patch.object(ospite, "avvia_qemu",
                                  lambda _, __, ___, richiesta, ____:
                                  richieste.append(richiesta)), \
                mock.patch.object(os, "getcwd", lambda: str(build)):
            ospite.esegui(ospite.Esecuzione(cartella, [str(build)], ["true"],
                                            time.monotonic() + 60, agente.Attese(),
                                            cliente.Interruzioni()))
        self.assertEqual(richieste[0]["protette"], sorted([str(altra), str(cartella)]))
        agente.controlla(richieste[0])
        montate = []
        richieste[0]["protette"].append(str(build / "non-ce"))
        with mock.patch.object(agente.subprocess, "run",
                               lambda argomenti, **_: montate.append(argomenti)), \
                mock.patch.object(os, "chown"), mock.patch.object(os, "makedirs"):
            agente.monta(dict(richieste[0], condivise=[]))
        for protetta in (altra, cartella):
            with self.subTest(str(protetta)):
                self.assertIn(["mount", "--bind", str(protetta), str(protetta)], montate)
                self.assertIn(["mount", "-o", "remount,bind,ro", str(protetta)], montate)
        self.assertEqual(len(montate), 4, montate)

    def test_una_cartella_da_coprire_che_non_c_e_ferma_il_comando(self):
        """Senza la sua copia il comando scriverebbe nella cartella vera:
        l'agente non monta nulla e rifiuta."""
        montate = []
        with mock.patch.object(agente.subprocess, "run",
                               lambda argomenti, **_: montate.append(argomenti)), \
                mock.patch.object(os, "chown"), mock.patch.object(os, "makedirs"), \
                self.assertRaises(FileNotFoundError):
            agente.monta(richiesta(["true"], coperte=["/non/ce/wine"]))
        self.assertEqual(montate, [])


class Blocchi(unittest.TestCase):
    def test_un_blocco_e_solo_di_chi_lo_possiede(self):
        """Il blocco (quello della cartella dell'ospite e quello del
        prefisso) si fa 0600, e uno nostro lasciato piu' aperto torna 0600:
        un altro utente non lo apre, nemmeno in lettura, e non puo' tenerlo.
        Uno di un altro utente si rifiuta in una riga che lo nomina, senza
        toccarlo."""
        cartella = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        # Deve fermare l'altro utente il blocco, non la cartella.
        cartella.chmod(0o755)
        blocco = cartella / "blocco"
        for nome, modo, proprietario in aiuti.BLOCCHI_TROVATI:
            with self.subTest(nome):
                aiuti.blocco_trovato(self, blocco, modo, proprietario)
                if proprietario:
                    with self.assertRaises(sistema.Mancante) as mancante:
                        with sistema.bloccato(blocco):
                            self.fail("tenuto il blocco di un altro utente")
                    self.assertIn(f"il blocco {blocco} e' dell'utente {proprietario}",
                                  str(mancante.exception))
                    self.assertNotIn("\n", str(mancante.exception))
                    self.assertEqual((blocco.stat().st_mode & 0o777, blocco.stat().st_uid),
                                     (modo, proprietario))
                    continue
                with sistema.bloccato(blocco):
                    self.assertEqual(blocco.stat().st_mode & 0o777, 0o600)
                    if os.geteuid() == 0:
                        self.assertEqual(aiuti.errore_aprendo_come(blocco), errno.EACCES)


class Sistema(unittest.TestCase):
    """prepara, con apt finto: i pacchetti che arrivano, guasti o no, e i
    file che altri hanno lasciato nella cartella dell'ospite."""

    def setUp(self):
        self.fuori = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        self.cartella = self.fuori / "ospite"
        busybox = self.fuori / "bin" / "busybox"
        busybox.parent.mkdir()
        busybox.write_bytes(elf64(False))
        busybox.chmod(0o755)
        self.enterContext(mock.patch.dict(
            os.environ, PATH=os.pathsep.join([str(busybox.parent), os.environ["PATH"]])))
        self.enterContext(mock.patch.object(sistema, "pacchetto_del_kernel",
                                            lambda: "linux-image-6.1.0-9-amd64"))
        self.moduli = [f"d/{nome}" for nome in sistema.MODULI]
        self.scaricati = []
        self.da_scaricare = []
        self.enterContext(mock.patch.object(sistema, "scarica", self.scarica))
        # Gli avvisi vanno sullo standard error: lo standard output di
        # ospite.py e' del comando.
        self.detto = io.StringIO()
        self.enterContext(contextlib.redirect_stderr(self.detto))
        self.uscita = io.StringIO()
        self.enterContext(contextlib.redirect_stdout(self.uscita))

    def scarica(self, cartella, nome):
        """apt-get download finto: da' il prossimo pacchetto, o il motivo."""
        self.assertEqual(nome, "linux-image-6.1.0-9-amd64")
        pacchetto = self.da_scaricare.pop(0)
        self.scaricati.append(pacchetto)
        if isinstance(pacchetto, str):
            return None, pacchetto
        deb = cartella / pacchetto.name
        os.replace(pacchetto, deb)
        return deb, None

    def prepara(self, **opzioni):
        with sistema.bloccata(sistema.cartella_propria(self.cartella)):
            return sistema.prepara(self.cartella, **opzioni)

    def nuovo(self, versione, guasto=False):
        deb = pacchetto_finto(self.fuori, self.moduli, versione)
        if guasto:
            deb.write_bytes(deb.read_bytes()[:1000])
        return deb

    def test_il_sistema_si_fa_una_volta_e_si_tiene(self):
        self.da_scaricare = [self.nuovo("1")]
        fatto = self.prepara()
        self.assertEqual((fatto / "kernel").read_bytes(), b"kernel 1")
        prima = (fatto / "initrd.img").stat().st_mtime_ns
        self.assertEqual(self.prepara(), fatto)
        self.assertEqual(self.prepara(chiedi_ad_apt=False), fatto)
        self.assertEqual((fatto / "initrd.img").stat().st_mtime_ns, prima)
        self.assertEqual(len(self.scaricati), 1)

    def test_un_pacchetto_guasto_si_riscarica(self):
        self.da_scaricare = [self.nuovo("1", guasto=True), self.nuovo("2")]
        fatto = self.prepara()
        self.assertIn("linux-image-6.1.0-9-amd64_1_amd64.deb e' guasto", self.detto.getvalue())
        self.assertIn("ospite: scarico linux-image-6.1.0-9-amd64", self.detto.getvalue())
        self.assertEqual(self.uscita.getvalue(), "")
        self.assertEqual((fatto / "kernel").read_bytes(), b"kernel 2")
        self.assertEqual([deb.name for deb in self.cartella.glob("*.deb")],
                         ["linux-image-6.1.0-9-amd64_2_amd64.deb"])

    def test_un_kernel_senza_un_modulo_non_si_riscarica(self):
        self.moduli = self.moduli[1:]
        self.da_scaricare = [self.nuovo("1")]
        with self.assertRaisesRegex(sistema.Mancante, "non e' il kernel atteso"):
            self.prepara()
        self.assertEqual(len(self.scaricati), 1)

    def test_un_nuovo_kernel_lascia_il_vecchio_solo_quando_e_arrivato(self):
        vecchio = self.cartella / "linux-image-6.1.0-8-amd64_1_amd64.deb"
        self.da_scaricare = [self.nuovo("1")]
        self.prepara()
        os.replace(next(self.cartella.glob("*.deb")), vecchio)
        # Senza rete: resta il vecchio, e si usa.
        self.da_scaricare = ["Temporary failure resolving"]
        fatto = self.prepara()
        self.assertTrue(vecchio.exists())
        self.assertEqual((fatto / "kernel").read_bytes(), b"kernel 1")
        # Con la rete: arriva il nuovo, e il vecchio se ne va.
        self.da_scaricare = [self.nuovo("2")]
        fatto = self.prepara()
        self.assertFalse(vecchio.exists())
        self.assertEqual((fatto / "kernel").read_bytes(), b"kernel 2")
        self.assertEqual(len(list(self.cartella.glob("sistema-*"))), 1)

    def test_senza_pacchetto_ne_rete_lo_dice(self):
        self.da_scaricare = ["Temporary failure resolving"]
        with self.assertRaisesRegex(sistema.Mancante, "apt-get download .* "
                                    "non e' riuscito: Temporary failure resolving"):
            self.prepara()

    def test_un_collegamento_nella_cartella_si_sostituisce(self):
        self.da_scaricare = [self.nuovo("1")]
        fatto = self.prepara()
        altrui = self.fuori / "altrui"
        altrui.mkdir()
        (altrui / "initrd.img").write_text("dell'utente\n")
        for file in (fatto / "initrd.img", fatto / "kernel"):
            file.unlink()
        fatto.rmdir()
        fatto.symlink_to(altrui)
        self.assertEqual(self.prepara(), fatto)
        self.assertFalse(fatto.is_symlink())
        self.assertEqual((altrui / "initrd.img").read_text(), "dell'utente\n")
        self.assertEqual(os.listdir(altrui), ["initrd.img"])

    def test_il_sistema_si_rifa_quando_cambia_cio_che_lo_fa(self):
        """La chiave di sistema-CHIAVE cambia con ognuno dei file che fanno
        il sistema: init, l'agente, sistema.py (con i MODULI) e busybox."""
        copia = self.fuori / "copia"
        shutil.copytree(RADICE / "ospite", copia)
        busybox = self.fuori / "bin" / "busybox"
        self.enterContext(mock.patch.object(sistema, "QUI", copia))
        deb = pathlib.Path("linux-image-6.1.0-9-amd64_1_amd64.deb")
        prima = sistema.nome_sistema(deb, busybox)
        self.assertEqual(sistema.nome_sistema(deb, busybox), prima)
        self.assertNotEqual(sistema.nome_sistema(deb.with_name("linux-image-x_2.deb"),
                                                 busybox), prima)
        for file in (copia / "init", copia / "agente.py", copia / "sistema.py", busybox):
            with self.subTest(file.name):
                originale = file.read_bytes()
                file.write_bytes(originale.replace(b"fscache", b"fscache2") + b"\n")
                self.assertNotEqual(sistema.nome_sistema(deb, busybox), prima)
                file.write_bytes(originale)

    def test_le_cartelle_temporanee_rimaste_si_tolgono(self):
        """Quelle di un prepara ucciso con SIGKILL, con il blocco della
        cartella, che le fa: il prossimo le toglie."""
        self.da_scaricare = [self.nuovo("1")]
        fatto = self.prepara()
        for nome in (".sistema-abc", "scarico-abc"):
            (self.cartella / nome).mkdir()
            (self.cartella / nome / "initrd.img").write_text("a meta'\n")
        self.assertEqual(self.prepara(), fatto)
        self.assertEqual(sorted(p.name for p in self.cartella.iterdir()),
                         sorted([sistema.BLOCCO, sistema.SEGNO, fatto.name,
                                 "linux-image-6.1.0-9-amd64_1_amd64.deb"]))

    def test_le_corse_rimaste_senza_nessuno_si_tolgono(self):
        """Una corsa che un cliente vivo tiene resta, e cosi' quella di un
        guasto, con il suo MOTIVO; quella di un cliente ucciso si toglie."""
        sistema.cartella_propria(self.cartella)
        tenuta, fd = ospite.nuova_corsa(self.cartella)
        self.addCleanup(os.close, fd)
        guasta, altro = ospite.nuova_corsa(self.cartella)
        (guasta / ospite.MOTIVO).write_text("il guasto\n")
        os.close(altro)
        uccisa, altro = ospite.nuova_corsa(self.cartella)
        os.close(altro)
        nuova, altro = ospite.nuova_corsa(self.cartella)
        os.close(altro)
        self.assertEqual(sorted(self.cartella.glob("corsa-*")), sorted([tenuta, guasta, nuova]))
        self.assertFalse(uccisa.exists())

    def test_aperta_solo_al_proprietario_con_ogni_umask(self):
        self.da_scaricare = [self.nuovo("1")]
        vecchia = os.umask(0)
        try:
            fatto = self.prepara()
        finally:
            os.umask(vecchia)
        for percorso in (self.cartella, fatto):
            self.assertEqual(os.stat(percorso).st_mode & 0o777, 0o700, percorso)


if __name__ == "__main__":
    aiuti.principale()

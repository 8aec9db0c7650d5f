"""Le parti del sistema ospite che si provano senza avviarlo: le opzioni di
qemu per percorsi di ogni forma, l'agente che riceve richieste sbagliate e
continua a servire, lo standard input e le uscite unite, e le variabili che
passano nell'ospite.

Uso: prove_ospite.py
"""

import contextlib
import fcntl
import io
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

QUI = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(QUI / "ospite"))
import ospite  # noqa: E402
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
                argomenti = ospite.argomenti_qemu(pathlib.Path(percorso + "/ospite"),
                                                  [percorso], salva=False)
                condivisi = [dict(campo.split("=", 1) for campo in
                                  valori_opzione(argomenti[i + 1])[1:])["path"]
                             for i, a in enumerate(argomenti) if a == "-fsdev"]
                self.assertEqual(condivisi, [percorso + "/ospite", percorso])
                riga = argomenti[argomenti.index("-append") + 1]
                self.assertNotIn(percorso, riga)
                self.assertNotIn("/build", riga)

    def test_il_kernel_che_si_ferma_ferma_qemu(self):
        argomenti = ospite.argomenti_qemu(pathlib.Path("/b"), [], salva=False)
        self.assertIn("-no-reboot", argomenti)
        self.assertIn("panic=-1", argomenti[argomenti.index("-append") + 1].split())


AMBIENTI = [
    ("le variabili di Wine passano",
     {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="},
     {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}),
    ("i percorsi di Wine di qui no",
     {"WINEPREFIX": "/b/wine", "WINESERVER": "/usr/bin/x", "WINEDEBUG": "-all"},
     {"WINEDEBUG": "-all"}),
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
                self.assertEqual(ospite.ambiente_per_ospite(ambiente), atteso)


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
        ospite.manda(self.presa, tipo, dati)

    def messaggio(self):
        while not self.messaggi:
            parte = self.presa.recv(65536)
            self.assertNotEqual(parte, b"", "l'agente ha chiuso la presa")
            nuovi, self.ricevuto = ospite.agente.separa(self.ricevuto + parte)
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


def immagine_finta(cartella, disco=b"disco", segno=True):
    cartella.mkdir(parents=True)
    for nome in ospite.FILE_IMMAGINE:
        (cartella / nome).write_bytes(disco if nome == "disco.img" else b"k")
    (cartella / "in_uso").touch()
    if segno:
        (cartella / "intera").write_text(json.dumps(
            {nome: (cartella / nome).stat().st_size for nome in ospite.FILE_IMMAGINE}))


# Com'e' l'immagine della ricetta di adesso -> se si rifa'.
IMMAGINI = [
    ("intera", lambda pronta: immagine_finta(pronta), False, False),
    ("senza segno: fatta a meta'",
     lambda pronta: immagine_finta(pronta, segno=False), False, True),
    ("disco troncato dopo il segno",
     lambda pronta: (immagine_finta(pronta),
                     (pronta / "disco.img").write_bytes(b"d")), False, True),
    ("intera ma non avvia l'ospite", lambda pronta: immagine_finta(pronta), True, True),
    ("che manca", lambda pronta: None, False, True),
]


class Immagine(unittest.TestCase):
    """Quando l'immagine si rifa', in una cache di prova e con una ricetta
    finta che conta quante volte la si esegue."""

    def setUp(self):
        self.cache = tempfile.TemporaryDirectory()
        self.addCleanup(self.cache.cleanup)
        ambiente = unittest.mock.patch.dict(os.environ,
                                            {"XDG_CACHE_HOME": self.cache.name})
        ambiente.start()
        self.addCleanup(ambiente.stop)
        self.fatte = []

        def crea(pronta):
            self.fatte.append(pronta)
            immagine_finta(pronta, disco=b"nuovo")
        ricetta = unittest.mock.patch.object(ospite, "crea", crea)
        ricetta.start()
        self.addCleanup(ricetta.stop)

    def pronta(self):
        pronta, in_uso = ospite.immagine()
        os.close(in_uso)
        shutil.rmtree(pronta)
        self.fatte.clear()
        return pronta

    def test_si_rifa_solo_quella_che_non_e_intera(self):
        pronta = self.pronta()
        for nome, prepara, guasta, rifatta in IMMAGINI:
            with self.subTest(nome), contextlib.redirect_stdout(io.StringIO()) as detto:
                shutil.rmtree(pronta, ignore_errors=True)
                self.fatte.clear()
                prepara(pronta)
                trovata, in_uso = ospite.immagine(guasta)
                os.close(in_uso)
                self.assertEqual(trovata, pronta)
                self.assertEqual(self.fatte, [pronta] if rifatta else [])
                self.assertTrue(ospite.intera(pronta))
                if rifatta and (pronta / "disco.img").exists():
                    self.assertEqual((pronta / "disco.img").read_bytes(), b"nuovo")
                if rifatta and nome != "che manca":
                    self.assertIn("la tolgo e la rifaccio", detto.getvalue())

    def test_una_vecchia_in_uso_resta(self):
        pronta = self.pronta()
        vecchia, in_uso_altrove = pronta.with_name("ospite-vecchia"), \
            pronta.with_name("ospite-in-uso")
        immagine_finta(vecchia)
        immagine_finta(in_uso_altrove)
        lucchetto = ospite.lucchetto(in_uso_altrove / "in_uso", fcntl.LOCK_SH)
        self.addCleanup(os.close, lucchetto)
        os.close(ospite.immagine()[1])
        self.assertFalse(vecchia.exists())
        self.assertTrue(in_uso_altrove.exists())


class AvvioConImmagineGuasta(unittest.TestCase):
    """Un ospite che non arriva all'init: l'immagine si rifa' una volta
    sola, poi il guasto si dice."""

    def prova(self, console):
        cartella = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, cartella)
        (cartella / "cache").mkdir()
        chieste = []

        def immagine(guasta=False):
            chieste.append(guasta)
            return cartella / "cache", os.open(os.devnull, os.O_RDONLY)

        def esegui(*_, **__):
            (cartella / "console.log").write_text(console)
            raise ospite.Guasto("l'ospite ha chiuso la porta")
        with unittest.mock.patch.multiple(
                ospite, immagine=immagine, esegui=esegui,
                avvia_sorvegliato=lambda *_: None), \
                contextlib.redirect_stdout(io.StringIO()):
            with self.assertRaises(ospite.Guasto):
                ospite.avvia(cartella, [])
        return chieste

    def test_senza_init_si_rifa_una_volta(self):
        self.assertEqual(self.prova("ALERT! /dev/vda does not exist\n"),
                         [False, True])

    def test_dopo_l_init_non_e_l_immagine(self):
        self.assertEqual(self.prova("init-ordina: avvio\nKernel panic\n"), [False])

    def test_qemu_che_non_avvia_il_kernel_non_e_l_immagine(self):
        self.assertEqual(self.prova(""), [False])


if __name__ == "__main__":
    comune.principale()

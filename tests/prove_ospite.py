"""Le parti del sistema ospite che si provano senza avviarlo: le opzioni di
qemu per percorsi di ogni forma, l'agente che riceve richieste sbagliate e
continua a servire, lo standard input e le uscite unite, e le variabili che
passano nell'ospite.

Uso: prove_ospite.py
"""

import json
import os
import pathlib
import socket
import struct
import subprocess
import sys
import unittest

QUI = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(QUI))
import ospite  # noqa: E402

INTESTAZIONE = struct.Struct("!cI")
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

        def chiudi():
            self.presa.close()
            try:
                self.agente.wait(timeout=ATTESA_MASSIMA)
            finally:
                self.agente.kill()
        self.addCleanup(chiudi)

    def manda(self, tipo, dati=b""):
        self.presa.sendall(INTESTAZIONE.pack(tipo, len(dati)) + dati)

    def messaggio(self):
        while True:
            if len(self.ricevuto) >= INTESTAZIONE.size:
                tipo, lunghezza = INTESTAZIONE.unpack_from(self.ricevuto)
                fine = INTESTAZIONE.size + lunghezza
                if len(self.ricevuto) >= fine:
                    corpo = self.ricevuto[INTESTAZIONE.size:fine]
                    self.ricevuto = self.ricevuto[fine:]
                    return tipo, corpo
            parte = self.presa.recv(65536)
            self.assertNotEqual(parte, b"", "l'agente ha chiuso la presa")
            self.ricevuto += parte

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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

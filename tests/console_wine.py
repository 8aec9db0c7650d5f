"""Il programma per Windows nella console di Wine, su uno pseudo-terminale,
battuto come da una persona: ogni valore solo quando la sua richiesta e'
sullo schermo.  Wine non scrive testo semplice ma disegna, con sequenze di
controllo: si confronta lo schermo che ne risulta, reso da pyte, non i byte.

Uso: console_wine.py EMULATORE... PROGRAMMA.exe
"""

import fcntl
import os
import select
import struct
import subprocess
import sys
import termios
import time
import unittest

import pyte

ATTESA_MASSIMA = 60
COLONNE, RIGHE = 80, 25

DIALOGO = [
    "inserisci la dimensione del vettore",
    "3",
    "inserisci elemento 1  5",
    "inserisci elemento 2  -2",
    "inserisci elemento 3  5",
    "Vettore ordinato",
    "Elemento 1  -2",
    "Elemento 2  5",
    "Elemento 3  5",
]


class Console:
    """Il programma su uno pseudo-terminale nuovo, e lo schermo che vi
    disegna."""

    def __init__(self, comando):
        self.padrone, self.servo = os.openpty()
        servo = self.servo
        fcntl.ioctl(servo, termios.TIOCSWINSZ,
                    struct.pack("HHHH", RIGHE, COLONNE, 0, 0))
        self.schermo = pyte.Screen(COLONNE, RIGHE)
        self.flusso = pyte.ByteStream(self.schermo)
        self.processo = subprocess.Popen(
            comando, stdin=servo, stdout=servo, stderr=servo,
            start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))

    def chiudi(self):
        if self.processo.poll() is None:
            self.processo.kill()
            self.processo.wait()
        os.close(self.padrone)
        os.close(self.servo)

    def disegna(self, attesa):
        while select.select([self.padrone], [], [], attesa)[0]:
            try:
                dati = os.read(self.padrone, 4096)
            except OSError:  # EIO: il programma ha chiuso il terminale
                return
            if not dati:
                return
            self.flusso.feed(dati)
            attesa = 0.0

    def righe(self):
        return [riga.rstrip() for riga in self.schermo.display]

    def attendi(self, condizione, cosa):
        scadenza = time.monotonic() + ATTESA_MASSIMA
        while not condizione():
            if time.monotonic() > scadenza:
                raise AssertionError(f"{cosa}; sullo schermo:\n"
                                     + "\n".join(self.righe()))
            self.disegna(0.05)

    def attendi_riga(self, numero, testo):
        self.attendi(lambda: self.righe()[numero] == testo,
                     f"atteso {testo!r} alla riga {numero + 1}")

    def batti(self, testo):
        """Batte testo quando la console di Wine legge dal terminale: fino
        alla prima lettura il terminale fa ancora eco da se'."""
        self.attendi(
            lambda: not termios.tcgetattr(self.servo)[3] & termios.ECHO,
            "la console non legge dal terminale")
        os.write(self.padrone, testo.encode())


class ConsoleDiWine(unittest.TestCase):
    comando = []

    def test_dialogo_come_lo_vede_una_persona(self):
        console = Console(self.comando)
        self.addCleanup(console.chiudi)

        console.attendi_riga(0, DIALOGO[0])
        console.batti("3\r")
        for posizione, valore in enumerate(("5", "-2", "5"), 1):
            riga = 1 + posizione
            richiesta = f"inserisci elemento {posizione}  "
            console.attendi_riga(riga, richiesta.rstrip())
            # Il cursore aspetta subito dopo i due spazi.
            console.attendi(
                lambda: (console.schermo.cursor.y,
                         console.schermo.cursor.x) == (riga, len(richiesta)),
                f"cursore non dopo {richiesta!r}")
            console.batti(valore + "\r")
            console.attendi_riga(riga, richiesta + valore)

        console.attendi(lambda: console.righe()[len(DIALOGO)] != "",
                        "la pausa non ha scritto nulla")
        console.disegna(0.5)
        self.assertEqual(console.righe()[:len(DIALOGO)], DIALOGO)
        self.assertIsNone(console.processo.poll(), "la pausa non ha atteso")
        prima_del_tasto = console.righe()

        console.batti("k")
        self.assertEqual(console.processo.wait(timeout=ATTESA_MASSIMA), 0)
        console.disegna(0.1)
        self.assertEqual(console.righe(), prima_del_tasto,
                         "il tasto della pausa e' comparso")


if __name__ == "__main__":
    ConsoleDiWine.comando = sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)

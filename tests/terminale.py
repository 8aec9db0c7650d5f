"""Il programma su un vero terminale (uno pseudo-terminale di cui e' il
terminale di controllo): le richieste compaiono prima di ogni attesa e la
pausa aspetta un tasto, senza eco, lasciando il terminale com'era.

Uso: terminale.py PROGRAMMA
"""

import fcntl
import os
import select
import signal
import subprocess
import sys
import termios
import time
import unittest

ATTESA_MASSIMA = 10
PAUSA = "Premere un tasto per continuare . . . "


class Sessione:
    """Un'esecuzione del programma su uno pseudo-terminale nuovo."""

    def __init__(self, programma):
        self.padrone, self.servo = os.openpty()
        self.iniziale = termios.tcgetattr(self.servo)
        self.letto = b""
        self.processo = subprocess.Popen(
            [programma], stdin=self.servo, stdout=self.servo,
            stderr=self.servo, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))

    def chiudi(self):
        if self.processo.poll() is None:
            self.processo.kill()
            self.processo.wait()
        os.close(self.padrone)
        os.close(self.servo)

    def scrivi(self, testo):
        os.write(self.padrone, testo.encode())

    def leggi_disponibile(self, attesa=0.0):
        while select.select([self.padrone], [], [], attesa)[0]:
            self.letto += os.read(self.padrone, 4096)
            attesa = 0.0

    def attendi_testo(self, testo):
        """Attende che lo schermo finisca con testo, e nient'altro dopo."""
        scadenza = time.monotonic() + ATTESA_MASSIMA
        while not self.letto.decode().endswith(testo):
            rimasto = scadenza - time.monotonic()
            if rimasto <= 0:
                raise AssertionError(
                    f"atteso in fondo {testo!r}, sullo schermo {self.letto!r}")
            self.leggi_disponibile(min(rimasto, 0.1))

    def attendi_modo_pausa(self):
        """Attende che la pausa abbia tolto l'eco al terminale."""
        scadenza = time.monotonic() + ATTESA_MASSIMA
        while termios.tcgetattr(self.servo)[3] & termios.ECHO:
            if time.monotonic() > scadenza:
                raise AssertionError("la pausa non ha cambiato il terminale")
            time.sleep(0.01)

    def attendi_fine(self):
        stato = self.processo.wait(timeout=ATTESA_MASSIMA)
        self.leggi_disponibile()
        return stato

    def schermo(self):
        return self.letto.decode()

    def impostazioni(self):
        return termios.tcgetattr(self.servo)


def schermo_atteso(dopo_la_pausa):
    # Il terminale fa eco a quanto si batte e trasforma ogni LF in CR LF.
    return ("inserisci la dimensione del vettore\r\n3\r\n"
            "inserisci elemento 1  5\r\n"
            "inserisci elemento 2  -2\r\n"
            "inserisci elemento 3  5\r\n"
            "Vettore ordinato\r\n"
            "Elemento 1  -2\r\nElemento 2  5\r\nElemento 3  5\r\n"
            + PAUSA + dopo_la_pausa)


class SuTerminale(unittest.TestCase):
    programma = None

    def avvia(self):
        sessione = Sessione(self.programma)
        self.addCleanup(sessione.chiudi)
        return sessione

    def fino_alla_pausa(self, s):
        s.attendi_testo("inserisci la dimensione del vettore\r\n")
        s.scrivi("3\r")
        for posizione, valore in enumerate(("5", "-2", "5"), 1):
            s.attendi_testo(f"inserisci elemento {posizione}  ")
            s.scrivi(valore + "\r")
        s.attendi_testo(PAUSA)
        s.attendi_modo_pausa()

    def test_ogni_richiesta_compare_prima_di_attendere(self):
        s = self.avvia()
        self.fino_alla_pausa(s)
        self.assertEqual(s.schermo(), schermo_atteso(""))

    def test_la_pausa_attende_un_tasto_senza_invio_ne_eco(self):
        tasti = [("lettera", "x"), ("Ctrl+C", "\x03"), ("Ctrl+S", "\x13"),
                 ("freccia", "\x1b[A"), ("Invio", "\r")]
        for nome, tasto in tasti:
            with self.subTest(nome):
                sessione = self.avvia()
                self.fino_alla_pausa(sessione)
                sessione.leggi_disponibile(0.3)
                self.assertIsNone(sessione.processo.poll(),
                                  "la pausa non ha atteso")
                sessione.scrivi(tasto)
                self.assertEqual(sessione.attendi_fine(), 0)
                self.assertEqual(sessione.schermo(), schermo_atteso("\r\n"))
                self.assertEqual(sessione.impostazioni(), sessione.iniziale)

    def test_i_tasti_battuti_prima_non_chiudono_la_pausa(self):
        s = self.avvia()
        s.attendi_testo("inserisci la dimensione del vettore\r\n")
        # "9" resta nel buffer di cin, "zz" nella coda del terminale.
        s.scrivi("2 4 3 9\rzz")
        s.attendi_testo(PAUSA)
        s.attendi_modo_pausa()
        s.leggi_disponibile(0.3)
        self.assertIsNone(s.processo.poll(), "la pausa non ha atteso")
        s.scrivi("k")
        self.assertEqual(s.attendi_fine(), 0)
        self.assertIn("Elemento 1  3\r\nElemento 2  4\r\n" + PAUSA + "\r\n",
                      s.schermo())
        self.assertEqual(s.impostazioni(), s.iniziale)

    def test_un_segnale_durante_la_pausa_ripristina_il_terminale(self):
        for segnale in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(segnale.name):
                sessione = self.avvia()
                self.fino_alla_pausa(sessione)
                self.assertNotEqual(sessione.impostazioni(),
                                    sessione.iniziale)
                sessione.processo.send_signal(segnale)
                self.assertEqual(sessione.attendi_fine(), -segnale)
                self.assertEqual(sessione.impostazioni(), sessione.iniziale)


if __name__ == "__main__":
    SuTerminale.programma = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)

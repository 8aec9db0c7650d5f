"""Il programma per Windows nella console di Wine, su uno pseudo-terminale,
battuto come da una persona: ogni valore solo quando la sua richiesta e'
sullo schermo.  Wine non scrive testo semplice ma disegna, con sequenze di
controllo: si confronta lo schermo che ne risulta, reso da pyte, non i byte.

Uso: console_wine.py EMULATORE... PROGRAMMA.exe
"""

import termios

import pyte

from libreria import comune

# Quanto si guarda che la pausa non vada avanti da se', e che il suo
# tasto non compaia.
SILENZIO_PAUSA = 0.5
SILENZIO_TASTO = 0.1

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


class Console(comune.Sessione):
    """La sessione su pseudo-terminale, vista come lo schermo che Wine vi
    disegna."""

    def disegno(self):
        """Lo schermo di un terminale che abbia ricevuto tutto il letto."""
        schermo = pyte.Screen(comune.COLONNE, comune.RIGHE)
        pyte.ByteStream(schermo).feed(self.letto)
        return schermo

    def righe(self):
        return [riga.rstrip() for riga in self.disegno().display]

    def cursore(self):
        cursore = self.disegno().cursor
        return cursore.y, cursore.x

    def per_messaggio(self):
        return ":\n" + "\n".join(self.righe())

    def attendi_riga(self, numero, testo):
        self.attendi_che(lambda: self.righe()[numero] == testo,
                         f"atteso {testo!r} alla riga {numero + 1}")

    def batti(self, testo):
        """Batte testo quando la console di Wine legge dal terminale: fino
        alla prima lettura il terminale fa ancora eco da se'."""
        self.attendi_che(
            lambda: not termios.tcgetattr(self.servo)[3] & termios.ECHO,
            "la console non legge dal terminale")
        self.scrivi(testo)


class ConsoleDiWine(comune.Prova):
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
            console.attendi_che(
                lambda: console.cursore() == (riga, len(richiesta)),
                f"cursore non dopo {richiesta!r}")
            console.batti(valore + "\r")
            console.attendi_riga(riga, richiesta + valore)

        console.attendi_che(lambda: console.righe()[len(DIALOGO)] != "",
                            "la pausa non ha scritto nulla")
        console.leggi_disponibile(SILENZIO_PAUSA)
        self.assertEqual(console.righe()[:len(DIALOGO)], DIALOGO)
        self.assertIsNone(console.processo.poll(), "la pausa non ha atteso")
        prima_del_tasto = console.righe()

        console.batti("k")
        self.assertEqual(console.processo.wait(), 0)
        console.leggi_disponibile(SILENZIO_TASTO)
        self.assertEqual(console.righe(), prima_del_tasto,
                         "il tasto della pausa e' comparso")


if __name__ == "__main__":
    def imposta(comando):
        ConsoleDiWine.comando = comando
    comune.principale(imposta)

"""Il programma su un vero terminale (uno pseudo-terminale di cui e' il
terminale di controllo): le richieste compaiono prima di ogni attesa e la
pausa aspetta un tasto, senza eco, lasciando il terminale com'era, anche
quando un segnale la interrompe o la shell la ferma e la riprende; del
tasto, anche se manda piu' byte, alla shell non resta nulla.

Uso: terminale.py [EMULATORE ...] PROGRAMMA
"""

import itertools
import os
import shlex
import signal
import termios

from libreria import comune

# Quanto si guarda che la pausa, o la shell, non vada avanti da se'.
SILENZIO = 0.3
PAUSA = "Premere un tasto per continuare . . . "
INVITO_SHELL = "$ "


def schermo_atteso(dopo_la_pausa):
    # Il terminale fa eco a quanto si batte e trasforma ogni LF in CR LF.
    return ("inserisci la dimensione del vettore\r\n3\r\n"
            "inserisci elemento 1  5\r\n"
            "inserisci elemento 2  -2\r\n"
            "inserisci elemento 3  5\r\n"
            "Vettore ordinato\r\n"
            "Elemento 1  -2\r\nElemento 2  5\r\nElemento 3  5\r\n"
            + PAUSA + dopo_la_pausa)


def fino_alla_pausa(s):
    """Il dialogo d'esempio, battuto come una persona: ogni valore solo
    quando la sua richiesta e' sullo schermo."""
    s.attendi_testo("inserisci la dimensione del vettore\r\n")
    s.scrivi("3\r")
    for posizione, valore in enumerate(("5", "-2", "5"), 1):
        s.attendi_testo(f"inserisci elemento {posizione}  ")
        s.scrivi(valore + "\r")
    s.attendi_testo(PAUSA)
    s.attendi_modo_pausa()


# Tutti, con l'azione predefinita, terminano il programma.
SEGNALI_TERMINANTI = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT,
                      signal.SIGPIPE, signal.SIGALRM, signal.SIGTERM,
                      signal.SIGUSR1, signal.SIGUSR2)


class SuTerminale(comune.Prova):
    comando = []

    def avvia(self, **opzioni):
        sessione = comune.Sessione(self.comando, **opzioni)
        self.addCleanup(sessione.chiudi)
        return sessione

    def test_ogni_richiesta_compare_prima_di_attendere(self):
        s = self.avvia()
        fino_alla_pausa(s)
        self.assertEqual(s.schermo(), schermo_atteso(""))

    def test_la_pausa_attende_un_tasto_senza_invio_ne_eco(self):
        tasti = [("lettera", "x"), ("Ctrl+C", "\x03"), ("Ctrl+Z", "\x1a"),
                 ("Ctrl+S", "\x13"), ("freccia", "\x1b[A"), ("Invio", "\r")]
        # Un terminale che non e' quello di controllo non ha un gruppo in
        # primo piano: la pausa lo usa lo stesso.
        terminali = [("di controllo", True), ("non di controllo", False)]
        for (terminale, di_controllo), (nome, tasto) in itertools.product(
                terminali, tasti):
            with self.subTest(terminale=terminale, tasto=nome):
                sessione = self.avvia(di_controllo=di_controllo)
                fino_alla_pausa(sessione)
                sessione.leggi_disponibile(SILENZIO)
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
        s.leggi_disponibile(SILENZIO)
        self.assertIsNone(s.processo.poll(), "la pausa non ha atteso")
        s.scrivi("k")
        self.assertEqual(s.attendi_fine(), 0)
        self.assertIn("Elemento 1  3\r\nElemento 2  4\r\n" + PAUSA + "\r\n",
                      s.schermo())
        self.assertEqual(s.impostazioni(), s.iniziale)

    def test_un_segnale_durante_la_pausa_ripristina_il_terminale(self):
        for segnale in SEGNALI_TERMINANTI:
            with self.subTest(segnale.name):
                sessione = self.avvia()
                fino_alla_pausa(sessione)
                self.assertNotEqual(sessione.impostazioni(),
                                    sessione.iniziale)
                sessione.processo.send_signal(segnale)
                self.assertEqual(sessione.attendi_fine(), -segnale)
                self.assertEqual(sessione.impostazioni(), sessione.iniziale)

    def test_un_segnale_ignorato_resta_ignorato(self):
        for segnale in (signal.SIGHUP, signal.SIGUSR1, signal.SIGTSTP):
            with self.subTest(segnale.name):
                sessione = self.avvia(ignorati=(segnale,))
                fino_alla_pausa(sessione)
                sessione.processo.send_signal(segnale)
                sessione.leggi_disponibile(SILENZIO)
                self.assertIsNone(sessione.processo.poll(),
                                  "il segnale ignorato ha fermato la pausa")
                sessione.scrivi("x")
                self.assertEqual(sessione.attendi_fine(), 0)
                self.assertEqual(sessione.impostazioni(), sessione.iniziale)


def fermo(pid):
    return comune.campi_di_stat(pid)[0] == "T"


def attende_un_tasto(pid):
    """Dorme in read(0, ...): i gestori dei segnali hanno finito."""
    return (comune.chiamata_in_corso(pid)[:2] == ["read", 0]
            and comune.campi_di_stat(pid)[0] == "S")


def come_bash(sessione):
    """bash, quando un lavoro si ferma, rimette le impostazioni sue."""
    termios.tcsetattr(sessione.servo, termios.TCSANOW, sessione.iniziale)


def in_sfondo_e_di_nuovo_fermo(sessione, pid):
    """bg: il programma riparte in sfondo, non tocca il terminale, e la
    lettura lo ferma di nuovo (SIGTTIN)."""
    inizio = len(sessione.letto)
    sessione.scrivi("bg\r")
    sessione.attendi_testo(INVITO_SHELL, inizio)
    sessione.attendi_che(lambda: fermo(pid), "la lettura dallo sfondo non "
                         "ha fermato il programma")


# Come si ferma, che cosa succede mentre e' fermo, se a quel punto il
# terminale deve essere gia' com'era prima del programma, quante volte lo
# si ferma e riprende con fg prima del tasto.
FERMATE = [
    ("SIGTSTP", signal.SIGTSTP, None, True, 1),
    ("SIGTSTP, poi bg", signal.SIGTSTP, in_sfondo_e_di_nuovo_fermo, True, 1),
    ("SIGTSTP, fg e di nuovo SIGTSTP", signal.SIGTSTP, None, True, 2),
    ("SIGSTOP", signal.SIGSTOP, None, False, 1),
    ("SIGSTOP, poi la shell rimette le sue impostazioni", signal.SIGSTOP,
     lambda sessione, pid: come_bash(sessione), True, 1),
]


class SottoUnaShell(comune.Prova):
    """Il programma lanciato da una shell interattiva con il controllo dei
    lavori (dash -i): fermato durante la pausa e ripreso con fg, e quello
    che la shell legge dopo la pausa."""
    comando = []

    def shell(self):
        s = comune.Sessione(["dash", "-i"],
                            ambiente={"PATH": os.environ["PATH"],
                                      "PS1": INVITO_SHELL})
        self.addCleanup(s.chiudi)
        s.attendi_testo(INVITO_SHELL)
        return s

    def fino_all_invito(self, s, inizio):
        """Lo schermo da inizio fino all'invito della shell: quando c'e',
        la shell ha finito di scrivere."""
        s.attendi_testo(INVITO_SHELL, inizio)
        return s.letto[inizio:].decode()

    def stato_alla_shell(self, s):
        inizio = len(s.letto)
        s.scrivi("echo stato $?\r")
        return self.fino_all_invito(s, inizio)

    def test_fermata_e_ripresa_con_fg(self):
        for nome, segnale, da_fermo, ripristinato, volte in FERMATE:
            with self.subTest(nome):
                s = self.shell()
                iniziale = s.impostazioni()
                s.scrivi(shlex.join(self.comando) + "\r")
                fino_alla_pausa(s)
                pid = comune.figlio_di(s.processo.pid)
                self.assertIsNotNone(pid, "la shell non ha avviato il programma")

                for volta in range(1, volte + 1):
                    inizio = len(s.letto)
                    os.kill(pid, segnale)
                    s.attendi_testo(INVITO_SHELL, inizio)
                    self.assertTrue(fermo(pid))
                    if da_fermo:
                        da_fermo(s, pid)
                    if ripristinato:
                        self.assertEqual(s.impostazioni(), iniziale,
                                         "il terminale e' rimasto in pausa "
                                         f"alla fermata {volta}")

                    inizio = len(s.letto)
                    s.scrivi("fg\r")
                    s.attendi_che(lambda: attende_un_tasto(pid),
                                  "fg non l'ha riportato alla pausa")
                    s.attendi_modo_pausa()
                    s.leggi_disponibile(SILENZIO)
                    self.assertTrue(attende_un_tasto(pid),
                                    "la pausa non ha atteso")
                s.scrivi("x")
                # fg scrive il comando ripreso, la pausa solo il ritorno a
                # capo: il tasto non compare.
                schermo = self.fino_all_invito(s, inizio)
                self.assertTrue(schermo.endswith(
                    f"{shlex.join(self.comando)}\r\n\r\n{INVITO_SHELL}"), schermo)
                self.assertEqual(s.impostazioni(), iniziale)
                self.assertEqual(self.stato_alla_shell(s),
                                 f"echo stato $?\r\nstato 0\r\n{INVITO_SHELL}")

    def test_il_resto_di_una_freccia_non_arriva_alla_shell(self):
        """Una freccia manda piu' byte (ESC [ A): la pausa ne prende uno, e
        il resto non resta alla shell, che lo leggerebbe davanti al comando
        seguente."""
        s = self.shell()
        s.scrivi(shlex.join(self.comando) + "\r")
        fino_alla_pausa(s)
        inizio = len(s.letto)
        s.scrivi("\x1b[A")
        self.assertEqual(self.fino_all_invito(s, inizio), "\r\n" + INVITO_SHELL)
        self.assertEqual(self.stato_alla_shell(s),
                         f"echo stato $?\r\nstato 0\r\n{INVITO_SHELL}")


if __name__ == "__main__":
    def imposta(comando):
        SuTerminale.comando = SottoUnaShell.comando = comando
    comune.principale(imposta)

"""Cio' che le prove hanno in comune: un comando su uno pseudo-terminale,
quello che /proc dice di un processo, come una prova prende i suoi
argomenti e si esegue, e come si annuncia ogni suo caso.  I testi del
programma no: ogni prova scrive i suoi, come li attende.

Nessuna prova ha un limite suo: un programma che non finisce, o uno
schermo che non arriva mai, la ferma il TIMEOUT di ctest, che mostra
quanto la prova ha scritto fino a li'.  Per questo le prove che eseguono
qualcosa annunciano ogni caso prima di cominciare (Prova), e una sessione
su un terminale che cosa aspetta e che cosa arriva: l'ultimo caso
annunciato e' quello fermo, e vi si legge perche'.  Errori e salti si
scrivono appena ci sono (Risultato), non solo alla fine.
"""

import fcntl
import os
import resource
import select
import shlex
import signal
import struct
import subprocess
import sys
import termios
import unittest

COLONNE, RIGHE = 80, 25


class Prova(unittest.TestCase):
    """Una prova che dice su standard error ogni suo metodo e ogni suo caso
    (subTest) appena comincia, con una riga intera: ctest, quando la ferma,
    non mostra l'ultima riga se e' a meta'."""

    def run(self, result=None):
        print(self.id(), file=sys.stderr, flush=True)
        return super().run(result)

    def subTest(self, msg=None, **parametri):
        nome = " ".join([f"[{msg}]"] * (msg is not None)
                        + [f"{chiave}={valore!r}" for chiave, valore in parametri.items()])
        print(f"  caso {nome}", file=sys.stderr, flush=True)
        return super().subTest(msg, **parametri)


def principale(imposta=None):
    """Esegue le prove del file avviato.  IMPOSTA riceve gli argomenti della
    riga di comando e li da' alle prove; se sono troppi o troppo pochi, si
    esce con l'uso scritto in cima al file."""
    prova = sys.modules["__main__"]
    try:
        if imposta is not None:
            imposta(sys.argv[1:])
        elif sys.argv[1:]:
            raise ValueError
    except (ValueError, IndexError):
        uso = prova.__doc__[prova.__doc__.index("Uso:"):].split("\n\n")[0]
        sys.exit(uso)
    unittest.main(module=prova, argv=sys.argv[:1],
                  testRunner=unittest.TextTestRunner(resultclass=Risultato,
                                                     verbosity=0))


class Risultato(unittest.TextTestResult):
    """Ogni errore, fallimento o salto si scrive appena c'e', non solo alla
    fine: se poi un caso si ferma e ctest ferma la prova, restano anche
    quelli di prima.  Una riga di unittest a verbosita' 2 finisce solo con
    l'esito, e fermando la prova ctest non la mostrerebbe: qui non ce ne
    sono."""

    def addError(self, test, errore):
        super().addError(test, errore)
        self.scrivi("ERRORE", test, errore)

    def addFailure(self, test, errore):
        super().addFailure(test, errore)
        self.scrivi("FALLITA", test, errore)

    def addSubTest(self, test, caso, errore):
        super().addSubTest(test, caso, errore)
        if errore is not None:
            fallita = issubclass(errore[0], test.failureException)
            self.scrivi("FALLITA" if fallita else "ERRORE", caso, errore)

    def addUnexpectedSuccess(self, test):
        super().addUnexpectedSuccess(test)
        self.stream.writeln(f"RIUSCITA, MA ATTESA FALLITA: {test}")
        self.stream.flush()

    def addSkip(self, test, motivo):
        super().addSkip(test, motivo)
        self.stream.writeln(f"SALTATA: {test}: {motivo}")
        self.stream.flush()

    def scrivi(self, tipo, test, errore):
        self.stream.writeln(f"{tipo}: {test}\n{self._exc_info_to_string(errore, test)}")
        self.stream.flush()

    def printErrors(self):
        """Gia' scritti, uno per uno."""


class Sessione:
    """Un comando su uno pseudo-terminale nuovo, in una sessione nuova: il
    programma da solo, o una shell che lo avvia.  Di solito e' il suo
    terminale di controllo; con di_controllo=False la sessione non ne ha.
    Ogni attesa dura finche' arriva cio' che aspetta; se il comando finisce
    prima, fallisce subito, con lo schermo."""

    def __init__(self, comando, ambiente=None, ignorati=(), di_controllo=True):
        self.padrone, self.servo = os.openpty()
        fcntl.ioctl(self.servo, termios.TIOCSWINSZ,
                    struct.pack("HHHH", RIGHE, COLONNE, 0, 0))
        self.iniziale = termios.tcgetattr(self.servo)
        self.letto = b""

        def prepara():
            if di_controllo:
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            # SIGQUIT lascerebbe un core nella cartella della prova.
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for segnale in ignorati:
                signal.signal(segnale, signal.SIG_IGN)

        self.processo = subprocess.Popen(
            comando, stdin=self.servo, stdout=self.servo,
            stderr=self.servo, start_new_session=True, env=ambiente,
            preexec_fn=prepara)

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

    def attendi_che(self, condizione, cosa):
        """Attende la condizione; intanto scrive che cosa aspetta e cio' che
        arriva, che ctest mostra se la ferma il suo limite."""
        if not condizione():
            print(f"  attendo: {cosa}", file=sys.stderr, flush=True)
        while not condizione():
            # Finito prima di leggere: dopo, lo schermo e' tutto arrivato.
            finito = self.processo.poll() is not None
            prima = len(self.letto)
            self.leggi_disponibile(0.01)
            if len(self.letto) > prima:
                print(f"  arrivato: {self.letto[prima:]!r}", file=sys.stderr, flush=True)
            if finito and not condizione():
                comando = shlex.join(os.fsdecode(parte) for parte in self.processo.args)
                raise AssertionError(
                    f"{comando}: finito con {self.processo.returncode}, {cosa}; "
                    f"sullo schermo{self.per_messaggio()}")

    def per_messaggio(self):
        """Lo schermo come lo mostra il messaggio di un'attesa fallita."""
        return f" {self.letto!r}"

    def attendi_testo(self, testo, da=0):
        """Attende che lo schermo, dal byte da in poi, finisca con testo, e
        nient'altro dopo."""
        self.attendi_che(lambda: self.letto[da:].decode().endswith(testo),
                         f"atteso in fondo {testo!r}")

    def attendi_modo_pausa(self):
        """Attende che la pausa abbia tolto l'eco al terminale."""
        self.attendi_che(
            lambda: not termios.tcgetattr(self.servo)[3] & termios.ECHO,
            "la pausa non ha cambiato il terminale")

    def attendi_fine(self):
        print("  attendo: la fine del programma", file=sys.stderr, flush=True)
        stato = self.processo.wait()
        self.leggi_disponibile()
        return stato

    def schermo(self):
        return self.letto.decode()

    def impostazioni(self):
        return termios.tcgetattr(self.servo)


# I numeri di read e write per architettura ELF (e_machine): x86-64,
# aarch64, i386.
CHIAMATE = {62: {0: "read", 1: "write"}, 183: {63: "read", 64: "write"},
            3: {3: "read", 4: "write"}}


def campi_di_stat(pid):
    """I campi di /proc/PID/stat dopo il nome: stato, genitore, ..."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        return stat.read().rsplit(")", 1)[1].split()


def chiamata_in_corso(pid):
    """La chiamata di sistema in cui il processo e' fermo, "read" o "write"
    (le altre restano numeri), e i suoi primi argomenti, come numeri; vuota
    se sta girando.  I numeri sono quelli dell'architettura del programma
    che il processo esegue, non di questa macchina: sotto qemu-user, quelli
    di qemu, che traduce le chiamate del programma."""
    with open(f"/proc/{pid}/syscall", encoding="ascii") as chiamata:
        campi = chiamata.read().split()
    if campi[0] == "running":
        return []
    with open(f"/proc/{pid}/exe", "rb") as programma:
        testa = programma.read(20)
    macchina = int.from_bytes(testa[18:20], "little")
    if testa[:4] != b"\x7fELF" or macchina not in CHIAMATE:
        raise AssertionError(f"/proc/{pid}/exe: architettura ELF {macchina} "
                             "di cui non conosco i numeri delle chiamate")
    numeri = [int(campo, 0) for campo in campi[:4]]
    return [CHIAMATE[macchina].get(numeri[0], numeri[0])] + numeri[1:]


def figli_di(genitore):
    """I processi il cui genitore e' genitore, adottati compresi."""
    figli = []
    for voce in os.listdir("/proc"):
        try:
            campi = campi_di_stat(voce)
        except (OSError, ValueError):
            continue
        if int(campi[1]) == genitore:
            figli.append(int(voce))
    return figli


def figlio_di(genitore):
    return next(iter(figli_di(genitore)), None)

"""Cio' che le prove hanno in comune: un comando su uno pseudo-terminale,
quello che /proc dice di un processo, come una prova prende i suoi
argomenti e si esegue, e quanto aspetta.  I testi del programma no: ogni
prova scrive i suoi, come li attende.

Ogni attesa di una prova (un'esecuzione, una lettura, uno schermo) ha il
suo numero di secondi a riposo, scritto nella prova, moltiplicato per il
fattore ORDINA_FATTORE_ATTESE dell'ambiente (attesa()): 1 se manca, piu'
grande dove il programma gira emulato o la macchina e' carica.  Lo mette
ctest, secondo la strada della prova (cmake/moduli/attese.cmake).  Un
programma che non finisce fa fallire la prova dopo base x fattore secondi,
con un messaggio che nomina il comando e l'attesa (scaduta()): la prima
attesa scaduta ferma la prova, senza aspettare gli altri casi
(Risultato), che con lo stesso programma fermo scadrebbero tutti.
"""

import concurrent.futures
import contextlib
import fcntl
import json
import math
import os
import resource
import select
import shlex
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

ATTESA_MASSIMA = 10
COLONNE, RIGHE = 80, 25
NOME_FATTORE = "ORDINA_FATTORE_ATTESE"


def fattore_attese():
    """Il fattore delle attese, dall'ambiente; un valore che non e' un
    numero maggiore di zero esce subito, con una riga che lo nomina."""
    testo = os.environ.get(NOME_FATTORE)
    if testo is None:
        return 1.0
    try:
        fattore = float(testo)
    except ValueError:
        fattore = math.nan
    if not (math.isfinite(fattore) and fattore > 0):
        sys.exit(f"{NOME_FATTORE}={testo!r}: vuole un numero maggiore di zero")
    return fattore


def attesa(base):
    """Quanti secondi aspettare cio' che a riposo arriva entro base."""
    return base * fattore_attese()


class AttesaScaduta(AssertionError):
    """Un'attesa finita senza cio' che aspettava: ferma la prova
    (Risultato)."""


def scaduta(comando, cosa, base):
    """L'errore di un'attesa finita senza cio' che aspettava, con il
    comando, che cosa mancava e quanto si e' aspettato."""
    if not isinstance(comando, (str, bytes, os.PathLike)):
        comando = shlex.join(os.fsdecode(parte) for parte in comando)
    return AttesaScaduta(f"{os.fsdecode(comando)}: {cosa}; attesa scaduta dopo "
                         f"{attesa(base):g} s ({base:g} s a riposo x "
                         f"{NOME_FATTORE}={fattore_attese():g})")


class Risultato(unittest.TextTestResult):
    """Il risultato delle prove, che alla prima attesa scaduta si ferma:
    failfast fa uscire dal caso (subTest) e stop() salta le prove che
    restano."""

    def addError(self, test, errore):
        super().addError(test, errore)
        self.ferma_se_scaduta(errore)

    def addFailure(self, test, errore):
        super().addFailure(test, errore)
        self.ferma_se_scaduta(errore)

    def addSubTest(self, test, caso, errore):
        super().addSubTest(test, caso, errore)
        self.ferma_se_scaduta(errore)

    def ferma_se_scaduta(self, errore):
        if errore is not None and issubclass(errore[0], AttesaScaduta):
            self.failfast = True
            self.stop()


def esegui(comando, base, input=None, capture_output=False, check=False,
           fermata=None, **opzioni):
    """Come subprocess.run, con l'attesa base per tutta l'esecuzione.  Con
    start_new_session, alla scadenza si ferma tutto il gruppo del comando,
    anche i processi che ha avviato lui: e' il gruppo che Popen ha appena
    fatto, con il suo pid.  Con fermata, un threading.Event, l'esecuzione
    si ferma allo stesso modo anche appena e' segnato, e ne esce
    concurrent.futures.CancelledError: cosi' la prima attesa scaduta fra
    esecuzioni insieme ferma le altre, ciascuna dal suo thread, l'unico che
    ne raccoglie lo stato."""
    if input is not None:
        opzioni["stdin"] = subprocess.PIPE
    if capture_output:
        opzioni["stdout"] = opzioni["stderr"] = subprocess.PIPE
    scadenza = time.monotonic() + attesa(base)
    with subprocess.Popen(comando, **opzioni) as processo:
        try:
            uscita, errori = comunica(processo, input, scadenza, fermata)
        except (subprocess.TimeoutExpired, concurrent.futures.CancelledError) as errore:
            if opzioni.get("start_new_session"):
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(processo.pid, signal.SIGKILL)
            else:
                processo.kill()
            processo.wait()
            if isinstance(errore, concurrent.futures.CancelledError):
                raise
            raise scaduta(comando, "non e' finito", base) from None
    esito = subprocess.CompletedProcess(comando, processo.returncode, uscita, errori)
    if check:
        esito.check_returncode()
    return esito


def comunica(processo, input, scadenza, fermata):
    """communicate fino a scadenza (TimeoutExpired) o, se c'e' fermata,
    finche' non e' segnato (CancelledError): la si guarda ogni decimo di
    secondo."""
    while fermata is not None:
        try:
            return processo.communicate(
                input, timeout=max(0, min(scadenza - time.monotonic(), 0.1)))
        except subprocess.TimeoutExpired:
            if time.monotonic() >= scadenza:
                raise
            if fermata.is_set():
                raise concurrent.futures.CancelledError from None
            # Il resto dell'ingresso lo manda communicate da se'.
            input = None
    return processo.communicate(input, timeout=max(0, scadenza - time.monotonic()))


def attendi_processo(processo, base):
    """Lo stato di un processo avviato da Popen, atteso al piu' base a
    riposo; se non finisce, lo si ferma e la prova fallisce."""
    try:
        return processo.wait(timeout=attesa(base))
    except subprocess.TimeoutExpired:
        processo.kill()
        processo.wait()
        raise scaduta(processo.args, "non e' finito", base) from None


def principale(imposta=None):
    """Esegue le prove del file avviato.  IMPOSTA riceve gli argomenti della
    riga di comando e li da' alle prove; se sono troppi o troppo pochi, si
    esce con l'uso scritto in cima al file."""
    prova = sys.modules["__main__"]
    fattore_attese()
    if os.environ.get("ORDINA_MISURE"):
        cronometra_figli(os.environ["ORDINA_MISURE"])
    try:
        if imposta is not None:
            imposta(sys.argv[1:])
        elif sys.argv[1:]:
            raise ValueError
    except (ValueError, IndexError):
        uso = prova.__doc__[prova.__doc__.index("Uso:"):].split("\n\n")[0]
        sys.exit(uso)
    # Gli avvisi di Python come li mostra unittest.main senza un esecutore.
    avvisi = None if sys.warnoptions else "default"
    unittest.main(module=prova, argv=sys.argv[:1],
                  testRunner=unittest.TextTestRunner(resultclass=Risultato, verbosity=2,
                                                     warnings=avvisi))


def cronometra_figli(cartella):
    """Ogni processo che la prova avvia, da subprocess, scrive in un file
    suo in cartella quanto e' durato, dall'avvio a quando la prova ne
    raccoglie lo stato (bench/costo_ospite.py)."""
    class Cronometrato(subprocess.Popen):
        """Misura quando la prova raccoglie lo stato, da wait() (anche di
        communicate() e run()) o da poll()."""

        def __init__(self, argv, *argomenti, **opzioni):
            self.avvio = time.monotonic()
            self.misurato = False
            super().__init__(argv, *argomenti, **opzioni)

        def wait(self, timeout=None):
            stato = super().wait(timeout)
            self.misura()
            return stato

        def poll(self):
            stato = super().poll()
            if stato is not None:
                self.misura()
            return stato

        def misura(self):
            if self.misurato:
                return
            self.misurato = True
            argv = [self.args] if isinstance(self.args, (str, bytes)) else self.args
            misura = {"tipo": "esecuzione", "prova": os.environ.get("ORDINA_PROVA"),
                      "argv": [os.fsdecode(a) for a in argv],
                      "secondi": time.monotonic() - self.avvio}
            # Una cartella che non si scrive toglie le misure, non la prova.
            with contextlib.suppress(OSError), tempfile.NamedTemporaryFile(
                    "w", dir=cartella, prefix="esecuzione-", suffix=".json",
                    delete=False) as file:
                json.dump(misura, file)
    subprocess.Popen = Cronometrato


class Sessione:
    """Un comando su uno pseudo-terminale nuovo, in una sessione nuova: il
    programma da solo, o una shell che lo avvia.  Di solito e' il suo
    terminale di controllo; con di_controllo=False la sessione non ne ha.
    Ogni attesa e' al piu' attesa_base a riposo."""
    attesa_base = ATTESA_MASSIMA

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
        scadenza = time.monotonic() + attesa(self.attesa_base)
        while not condizione():
            if time.monotonic() > scadenza:
                errore = scaduta(self.processo.args, cosa, self.attesa_base)
                raise AttesaScaduta(f"{errore}; sullo schermo{self.per_messaggio()}")
            self.leggi_disponibile(0.01)

    def per_messaggio(self):
        """Lo schermo come lo mostra il messaggio di un'attesa scaduta."""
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
        stato = attendi_processo(self.processo, self.attesa_base)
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


def accesi_in(cartella):
    """I processi che lavorano in cartella o la nominano nel comando, con il
    loro comando: quelli che una prova vi ha avviato, anche con un altro
    genitore, un'altra sessione o un ambiente vuoto."""
    accesi = {}
    for voce in os.listdir("/proc"):
        if not voce.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open(f"/proc/{voce}/cmdline", "rb") as file:
                comando = file.read().replace(b"\0", b" ").decode(errors="replace")
            cwd = os.readlink(f"/proc/{voce}/cwd")
            if cwd == str(cartella) or cwd.startswith(f"{cartella}/") or str(cartella) in comando:
                accesi[int(voce)] = comando
    return accesi


def uccidi_accesi_in(cartella):
    """Uccide i processi di cartella, che la prova ha fatto: il pidfd e'
    di chi vi lavora ancora dopo averlo aperto."""
    for pid in accesi_in(cartella):
        with contextlib.suppress(ProcessLookupError):
            pidfd = os.pidfd_open(pid)
            try:
                if pid in accesi_in(cartella):
                    signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            finally:
                os.close(pidfd)

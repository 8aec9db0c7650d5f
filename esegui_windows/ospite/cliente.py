"""Il cliente dell'agente: da fuori, sulla presa che qemu collega alla
porta dell'ospite, aspetta che l'agente sia pronto, gli manda il comando e
lo standard input, e ne riceve le uscite e lo stato; e il guasto, che dice
la causa e le ultime righe della console dell'ospite e di qemu.  Se il
cliente smette prima della fine del comando (un guasto, un segnale, le
sue uscite chiuse), chiede all'agente di fermarlo e aspetta che l'ospite
si spenga da se', avendo scritto e smontato tutto; un altro segnale, intanto,
non interrompe la fermata (Interruzioni).  Le uscite del comando si
scrivono solo quando chi le legge le prende: chi smette di leggere non
ferma il cliente oltre la sua scadenza, ne' un segnale.
"""

import contextlib
import dataclasses
import json
import os
import math
import pathlib
import select
import signal
import socket
import stat
import sys
import time

import agente

RIGHE_MOSTRATE = 15
# Oltre tanto in coda per le nostre uscite, non si legge altro dall'agente
# finche' chi legge non prende: l'agente, e il comando, aspettano.
CODA_MASSIMA = 1 << 20
# Dopo un guasto per la scadenza data al cliente.
NOTA_SCADENZA = (" (l'attesa data conta dall'avvio del cliente, e ne lascia "
                 "una parte per fermare l'ospite)")
# Dentro vale solo cio' che serve alle prove: le variabili di Wine, il cui
# prefisso e' nella build condivisa, e poche altre.  Mai LD_* (eatmydata,
# faketime) ne' la lingua di qui.
NOMI_INOLTRATI = {"TERM", "TZ", "SOURCE_DATE_EPOCH", "ORDINA_FATTORE_ATTESE",
                  "ORDINA_MISURE", "ORDINA_PROVA"}
# Le righe della console che dicono che cosa e' successo, anche se dopo il
# kernel ha scritto molto altro.
SEGNI_CONSOLE = ("init-ordina:", "Kernel panic", "Rebooting automatically")


def righe_di(percorso):
    try:
        return percorso.read_text(errors="replace").splitlines()
    except OSError:
        return []


class Guasto(Exception):
    """Un guasto dell'ospite o di chi lo usa; con la cartella della corsa,
    il messaggio mostra anche che cosa ne dicono la console e qemu."""

    def __init__(self, causa, corsa=None):
        if corsa is not None:
            console = corsa / "console.log"
            tutte = righe_di(console)
            notevoli = [riga for riga in tutte[:-RIGHE_MOSTRATE]
                        if any(segno in riga for segno in SEGNI_CONSOLE)]
            if notevoli:
                causa += ("\nnella console dell'ospite:\n"
                          + "\n".join(notevoli[-RIGHE_MOSTRATE:]))
            causa += (f"\nultime righe della console dell'ospite ({console}):\n"
                      + "\n".join(tutte[-RIGHE_MOSTRATE:] or ["(vuota)"]))
            registro = corsa / "qemu.log"
            qemu = righe_di(registro)[-RIGHE_MOSTRATE:]
            if qemu:
                causa += f"\nultime righe di qemu ({registro}):\n" + "\n".join(qemu)
        super().__init__(causa)


class UscitaChiusa(Exception):
    """Il nostro standard output o error non si scrive piu'."""


class Interruzioni:
    """SIGTERM, SIGINT e SIGHUP, che fermano il cliente (ctest, ^C, la fine
    della sessione, anche a tutto il gruppo di processi).  Il primo
    comincia la fermata e interrompe cio' che si sta facendo con
    SystemExit(128 + segnale).  Da quando la fermata comincia, per un
    segnale o per un altro motivo, finisce da se' entro fermata secondi
    (agente.Attese): gli altri segnali si dicono soltanto, e primo resta il
    primo.  Nel dialogo con l'agente i segnali arrivano solo mentre si
    aspetta (trattenute, aspetta): mai a meta' di un messaggio, ne' prima
    che la fermata del comando cominci."""

    SEGNALI = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

    def __init__(self, errore=2):
        self.errore = errore
        self.fermata = agente.Attese().fermata
        self.primo = None
        self.fine_fermata = None

    def arma(self, fermata):
        self.fermata = fermata
        for segnale in self.SEGNALI:
            signal.signal(segnale, self.ricevuto)

    def di(self, testo):
        # Non print: il segnale puo' arrivare a meta' di un'altra scrittura
        # su sys.stderr.
        with contextlib.suppress(OSError):
            agente.scrivi_tutto(self.errore, f"ospite: {testo}\n".encode())

    def ferma(self, perche):
        """Comincia la fermata, se non e' gia' cominciata, e lo dice."""
        if self.fine_fermata is None:
            self.fine_fermata = time.monotonic() + self.fermata
            self.di(f"{perche}: fermo l'ospite, al piu' in {self.fermata:g} s")

    def ricevuto(self, segnale, _):
        nome = signal.Signals(segnale).name
        if self.fine_fermata is not None:
            if self.primo is None:
                self.primo = segnale
            resta = max(0, math.ceil(self.fine_fermata - time.monotonic()))
            self.di(f"{nome}: l'ospite si sta gia' fermando, al piu' in altri {resta} s; "
                    "solo SIGKILL lo ferma prima, perdendo cio' che non ha scritto")
            return
        self.primo = segnale
        self.ferma(nome)
        raise SystemExit(128 + segnale)

    @contextlib.contextmanager
    def trattenute(self):
        """Il blocco con i segnali trattenuti, tranne in aspetta(); alla
        fine arriva quello che e' stato trattenuto."""
        prima = signal.pthread_sigmask(signal.SIG_BLOCK, self.SEGNALI)
        try:
            yield
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, prima)

    def aspetta(self, da_leggere, da_scrivere, secondi):
        """select.select, l'unico punto del dialogo in cui arriva un
        segnale."""
        signal.pthread_sigmask(signal.SIG_UNBLOCK, self.SEGNALI)
        try:
            return select.select(da_leggere, da_scrivere, [], max(secondi, 0))[:2]
        finally:
            signal.pthread_sigmask(signal.SIG_BLOCK, self.SEGNALI)


def ambiente_per_ospite(ambiente):
    return {nome: valore for nome, valore in ambiente.items()
            if nome in NOMI_INOLTRATI or nome.startswith("WINE")}


@dataclasses.dataclass
class Ospite:
    """Un ospite acceso, come lo vede il cliente: la presa collegata alla
    porta dell'agente, un descrittore che si legge quando qemu finisce, la
    cartella della corsa (per i guasti), i suoi tempi (agente.Attese) e
    le interruzioni, armate o no."""
    presa: socket.socket
    fine_qemu: int
    corsa: pathlib.Path
    attese: agente.Attese
    interruzioni: Interruzioni = dataclasses.field(default_factory=Interruzioni)


@dataclasses.dataclass
class Flussi:
    """Di qui: il descrittore da inoltrare come standard input (None:
    vuoto), e quelli su cui finiscono le uscite 1 e 2 del comando."""
    ingresso: int = None
    uscite: tuple = (1, 2)


class Canale:
    """La presa dell'agente, non bloccante: cio' che resta da mandarle, e i
    messaggi arrivati e non ancora presi."""

    def __init__(self, presa):
        presa.setblocking(False)
        self.presa = presa
        self.da_mandare = b""
        self.ricevuto = b""
        self.messaggi = []

    def manda(self):
        try:
            self.da_mandare = self.da_mandare[self.presa.send(self.da_mandare):]
        except BlockingIOError:
            pass
        except OSError:
            # qemu e' finito: lo dice la lettura.
            self.da_mandare = b""

    def ricevi(self):
        """Vero finche' la presa non e' chiusa; i messaggi interi vanno in
        messaggi."""
        try:
            parte = self.presa.recv(65536)
        except BlockingIOError:
            return True
        except ConnectionError:
            parte = b""
        nuovi, self.ricevuto = agente.separa(self.ricevuto + parte)
        self.messaggi += nuovi
        return bool(parte)


class Uscita:
    """Una nostra uscita, scritta senza bloccare: cio' che il comando vi
    scrive aspetta in coda che chi legge lo prenda.  Un tubo o un
    terminale si riapre non bloccante per se', senza cambiare la
    descrizione che si condivide con altri processi; una presa si scrive
    con MSG_DONTWAIT; un file non blocca."""

    def __init__(self, fd):
        self.fd, self.coda, self.propria = fd, b"", None
        modo = os.fstat(fd).st_mode
        if stat.S_ISSOCK(modo):
            self.propria = socket.socket(fileno=os.dup(fd))
        elif stat.S_ISFIFO(modo) or stat.S_ISCHR(modo):
            # Un tubo senza piu' chi legge non si riapre: lo dice la
            # scrittura, che non blocca.
            with contextlib.suppress(OSError):
                self.propria = os.open(f"/proc/self/fd/{fd}",
                                       os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY
                                       | os.O_CLOEXEC)
                self.fd = self.propria

    def scrivi(self):
        """Cio' che chi legge prende esce dalla coda; l'errore, se non si
        scrive piu'."""
        try:
            if isinstance(self.propria, socket.socket):
                scritti = self.propria.send(self.coda, socket.MSG_DONTWAIT)
            else:
                scritti = os.write(self.fd, self.coda)
        except BlockingIOError:
            return None
        except OSError as errore:
            return errore
        self.coda = self.coda[scritti:]
        return None

    def chiudi(self):
        if isinstance(self.propria, socket.socket):
            self.propria.close()
        elif self.propria is not None:
            os.close(self.propria)


def dialoga(ospite, richiesta, scadenza, flussi=Flussi(), tempi=None):
    """Manda la richiesta (in JSON) all'agente quando e' pronto, e ne
    restituisce lo stato.  scadenza e' l'istante (time.monotonic) oltre il
    quale ne' l'avvio ne' il comando vanno, perche' la fermata finisca in
    tempo.  Qualunque cosa interrompa il comando, prima lo si ferma
    (ferma_il_comando).  In tempi, se c'e', gli istanti (time.monotonic)
    in cui l'agente e' pronto e lo stato arriva, per le misure."""
    tempi = {} if tempi is None else tempi
    canale = Canale(ospite.presa)
    with ospite.interruzioni.trattenute():
        aspetta_l_agente(ospite, canale, scadenza)
        tempi["pronto"] = time.monotonic()
        try:
            stato = inoltra(ospite, canale, richiesta, scadenza, flussi)
        except BaseException:
            ferma_il_comando(ospite, canale)
            raise
        tempi["stato"] = time.monotonic()
    return stato


def aspetta_l_agente(ospite, canale, scadenza):
    """Fino al messaggio P dell'agente, entro attese.pronto dall'avvio e
    comunque entro scadenza."""
    inizio = time.monotonic()
    pronto = ospite.attese.pronto
    limite = min(inizio + pronto, scadenza)
    while not any(tipo == b"P" for tipo, _ in canale.messaggi):
        resta = limite - time.monotonic()
        if resta <= 0:
            durata = (f"{pronto:g} s" if limite < scadenza
                      else f"{scadenza - inizio:.0f} s{NOTA_SCADENZA}")
            raise Guasto(f"l'ospite non e' arrivato al suo init in {durata}", ospite.corsa)
        pronti, _ = ospite.interruzioni.aspetta([canale.presa, ospite.fine_qemu], [], resta)
        if canale.presa in pronti:
            chiusa = not canale.ricevi()
        else:
            chiusa = ospite.fine_qemu in pronti
        if chiusa:
            raise Guasto("qemu e' finito prima che l'agente fosse pronto", ospite.corsa)
    del canale.messaggi[:1 + [tipo for tipo, _ in canale.messaggi].index(b"P")]


def inoltra(ospite, canale, richiesta, scadenza, flussi):
    """Manda la richiesta all'agente pronto, poi lo standard input, quando
    la presa lo accetta, e intanto ne riceve le uscite, fino allo stato,
    che restituisce quando le uscite sono tutte scritte.  L'agente, che
    scrive le uscite prima di leggere altro ingresso, non aspetta mai chi
    aspetta lui.  Le nostre uscite, in coda, si scrivono quando chi le
    legge le prende; oltre CODA_MASSIMA non si legge altro dall'agente.
    La scadenza e le uscite chiuse cominciano la fermata
    (Interruzioni.ferma) prima del guasto: da li' un segnale non
    interrompe piu'."""
    inizio = time.monotonic()
    proprie = {fd: Uscita(fd) for fd in set(flussi.uscite)}
    uscite = {b"1": proprie[flussi.uscite[0]], b"2": proprie[flussi.uscite[1]]}
    canale.da_mandare += agente.messaggio(b"R", json.dumps(richiesta).encode())
    ingresso = flussi.ingresso
    # Un pezzo d'ingresso alla volta, quando l'agente ha dato al comando il
    # precedente.
    credito = True
    stato = None
    try:
        while stato is None or any(uscita.coda for uscita in proprie.values()):
            resta = scadenza - time.monotonic()
            if resta <= 0:
                ospite.interruzioni.ferma("smetto prima della fine del comando")
                durata = f"{scadenza - inizio:.0f} s{NOTA_SCADENZA}"
                argv0 = richiesta["argv"][0]
                raise Guasto(f"{argv0}: il comando non e' finito in {durata}" if stato is None
                             else f"{argv0}: chi legge le sue uscite non le ha prese in "
                                  f"{durata}", ospite.corsa)
            da_scrivere = [uscita.fd for uscita in proprie.values() if uscita.coda]
            da_leggere = []
            if stato is None:
                da_leggere.append(ospite.fine_qemu)
                if sum(len(uscita.coda) for uscita in proprie.values()) < CODA_MASSIMA:
                    da_leggere.append(canale.presa)
                if canale.da_mandare:
                    da_scrivere.append(canale.presa)
                elif credito and ingresso is not None:
                    da_leggere.append(ingresso)
            pronti, scrivibili = ospite.interruzioni.aspetta(da_leggere, da_scrivere, resta)
            for uscita in proprie.values():
                errore = uscita.scrivi() if uscita.fd in scrivibili else None
                if errore is not None:
                    ospite.interruzioni.ferma("smetto prima della fine del comando")
                    raise UscitaChiusa(os.strerror(errore.errno))
            if ingresso is not None and ingresso in pronti:
                dati = os.read(ingresso, 65536)
                canale.da_mandare += agente.messaggio(b"0", dati)
                credito = False
                if not dati:
                    ingresso = None
            if canale.presa in scrivibili:
                canale.manda()
            if canale.presa in pronti:
                aperta = canale.ricevi()
            else:
                aperta = ospite.fine_qemu not in pronti
            if not aperta:
                raise Guasto("qemu e' finito prima della fine del comando", ospite.corsa)
            for tipo, corpo in canale.messaggi:
                if tipo == b"A":
                    credito = True
                elif tipo == b"F":
                    stato = int(corpo)
                elif tipo in uscite:
                    uscite[tipo].coda += corpo
            canale.messaggi.clear()
        return stato
    finally:
        for uscita in proprie.values():
            uscita.chiudi()


def ferma_il_comando(ospite, canale):
    """Chiede all'agente di fermare il comando (T) dopo cio' che restava da
    mandargli, e aspetta al piu' attese.arresto secondi che qemu finisca;
    cio' che il comando scrive ancora non si scrive piu'.  Se qemu non
    finisce lo dice: lo spegne chi l'ha avviato."""
    ospite.interruzioni.ferma("smetto prima della fine del comando")
    arresto = ospite.attese.arresto
    canale.da_mandare += agente.messaggio(b"T")
    scadenza = time.monotonic() + arresto
    aperta = True
    while (resta := scadenza - time.monotonic()) > 0:
        da_scrivere = [canale.presa] if canale.da_mandare and aperta else []
        da_leggere = [ospite.fine_qemu] + ([canale.presa] if aperta else [])
        pronti, scrivibili = ospite.interruzioni.aspetta(da_leggere, da_scrivere, resta)
        if ospite.fine_qemu in pronti:
            return
        if scrivibili:
            canale.manda()
        if canale.presa in pronti:
            aperta = canale.ricevi()
            canale.messaggi.clear()
    with contextlib.suppress(OSError, ValueError):
        print(f"ospite: l'ospite non si e' fermato in {arresto:g} s: lo spengo",
              file=sys.stderr, flush=True)

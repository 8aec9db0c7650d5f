"""Il cliente dell'agente: da fuori, sulla presa che qemu collega alla
porta dell'ospite, aspetta che l'agente sia pronto, gli manda il comando e
lo standard input, e ne riceve le uscite e lo stato; e il guasto, che dice
la causa e le ultime righe della console dell'ospite e di qemu.  Se il
cliente smette prima della fine del comando (un guasto, un segnale, le
sue uscite chiuse), chiede all'agente di fermarlo e aspetta che l'ospite
si spenga da se', avendo scritto e smontato tutto; un altro segnale, intanto,
non interrompe la fermata (Interruzioni).
"""

import contextlib
import json
import os
import math
import select
import signal
import sys
import time

import agente

RIGHE_MOSTRATE = 15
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
    interrompe cio' che si sta facendo con SystemExit(128 + segnale); nel
    dialogo con l'agente solo lo sveglia (dialoga), che allora ferma il
    comando.  Da quando la fermata comincia, per un segnale o per un altro
    motivo, finisce da se' entro fermata secondi (agente.Attese): gli altri
    segnali si dicono soltanto, e primo resta il primo."""

    SEGNALI = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

    def __init__(self, errore=2):
        self.errore = errore
        self.fermata = agente.Attese().fermata
        self.primo = None
        self.fine_fermata = None
        # Il tubo che sveglia il dialogo, mentre c'e'.
        self.sveglia = None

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
        if self.sveglia is None:
            raise SystemExit(128 + segnale)
        with contextlib.suppress(OSError):
            os.write(self.sveglia, b"s")


def ambiente_per_ospite(ambiente):
    return {nome: valore for nome, valore in ambiente.items()
            if nome in NOMI_INOLTRATI or nome.startswith("WINE")}


def dialoga(presa, richiesta, fine_qemu, corsa, scadenza, pronto=math.inf, ingresso=None,
            uscite=(1, 2), arresto=agente.Attese().arresto, tempi=None,
            interruzioni=None):
    """Manda la richiesta (in JSON) all'agente quando e' pronto, e ne
    restituisce lo stato.  fine_qemu e' un descrittore che diventa leggibile
    quando qemu finisce; scadenza e' l'istante (time.monotonic) oltre il
    quale ne' l'avvio ne' il comando vanno, perche' la fermata finisca in
    tempo, e l'agente deve essere pronto anche entro pronto secondi.
    ingresso e' un descrittore da inoltrare
    come standard input (None: vuoto); uscite sono i descrittori su cui
    finiscono le uscite 1 e 2 del comando.  Si manda solo quando la presa
    lo accetta, e intanto si legge: l'agente, che scrive le uscite prima di
    leggere altro ingresso, non aspetta mai chi aspetta lui.  Qualunque
    cosa interrompa, con l'agente pronto, prima si ferma il comando
    (ferma), al piu' in arresto secondi.  In tempi, se c'e', gli istanti
    (time.monotonic) in cui l'agente e' pronto e lo stato arriva, per le
    misure.  Con interruzioni (Interruzioni), un segnale sveglia il
    dialogo, che ferma il comando; la fermata, cominciata per qualunque
    motivo, un altro segnale non la interrompe."""
    tempi = {} if tempi is None else tempi
    inizio = time.monotonic()
    # Fino all'agente pronto, poi fino alla scadenza.
    limite = min(inizio + pronto, scadenza)
    ricevuto = da_mandare = b""
    agente_pronto = fine_ingresso = credito = False
    presa.setblocking(False)
    sveglia = None
    if interruzioni is not None:
        sveglia, interruzioni.sveglia = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        while True:
            resta = limite - time.monotonic()
            if resta <= 0:
                if limite < scadenza:
                    raise Guasto(f"l'ospite non e' arrivato al suo init in {pronto:g} s",
                                 corsa)
                durata = f"{scadenza - inizio:.0f} s{NOTA_SCADENZA}"
                if not agente_pronto:
                    raise Guasto(f"l'ospite non e' arrivato al suo init in {durata}", corsa)
                raise Guasto(f"{richiesta['argv'][0]}: il comando non e' finito in {durata}",
                             corsa)
            # Un pezzo d'ingresso alla volta, quando l'agente ha dato al
            # comando il precedente.
            da_leggere = [presa, fine_qemu] + ([sveglia] if sveglia is not None else [])
            if credito and ingresso is not None and not fine_ingresso and not da_mandare:
                da_leggere.append(ingresso)
            pronti, scrivibili, _ = select.select(
                da_leggere, [presa] if da_mandare else [], [], resta)
            if sveglia in pronti:
                raise SystemExit(128 + interruzioni.primo)
            if ingresso in pronti:
                dati = os.read(ingresso, 65536)
                da_mandare += agente.messaggio(b"0", dati)
                fine_ingresso = not dati
                credito = False
            if scrivibili:
                try:
                    da_mandare = da_mandare[presa.send(da_mandare):]
                except BlockingIOError:
                    pass
                except OSError:
                    # qemu e' finito: lo dice la lettura.
                    da_mandare = b""
            if presa in pronti:
                try:
                    parte = presa.recv(65536)
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    parte = b""
            elif fine_qemu in pronti:
                parte = b""
            else:
                continue
            if not parte:
                raise Guasto("qemu e' finito prima della fine del comando" if agente_pronto
                             else "qemu e' finito prima che l'agente fosse pronto", corsa)
            messaggi, ricevuto = agente.separa(ricevuto + parte)
            for tipo, corpo in messaggi:
                if tipo == b"P" and not agente_pronto:
                    agente_pronto = credito = True
                    tempi["pronto"] = inizio = time.monotonic()
                    limite = scadenza
                    da_mandare += agente.messaggio(b"R", json.dumps(richiesta).encode())
                elif tipo == b"A":
                    credito = True
                elif tipo == b"F":
                    tempi["stato"] = time.monotonic()
                    return int(corpo)
                elif tipo in (b"1", b"2"):
                    try:
                        agente.scrivi_tutto(uscite[0] if tipo == b"1" else uscite[1], corpo)
                    except OSError as errore:
                        raise UscitaChiusa(os.strerror(errore.errno)) from None
    except BaseException:
        if agente_pronto:
            if interruzioni is not None:
                interruzioni.ferma("smetto prima della fine del comando")
            if not ferma(presa, fine_qemu, da_mandare + agente.messaggio(b"T"), arresto):
                with contextlib.suppress(OSError, ValueError):
                    print(f"ospite: l'ospite non si e' fermato in {arresto:g} s: lo spengo",
                          file=sys.stderr, flush=True)
        raise
    finally:
        if sveglia is not None:
            # Prima si toglie, poi si chiude: un segnale non scrive su un
            # descrittore chiuso, o gia' di un altro.
            scrittura, interruzioni.sveglia = interruzioni.sveglia, None
            os.close(scrittura)
            os.close(sveglia)


def ferma(presa, fine_qemu, da_mandare, attesa):
    """Manda da_mandare, che finisce con T, e aspetta al piu' attesa secondi
    che qemu finisca; cio' che il comando scrive ancora non si scrive
    piu'.  Vero se qemu e' finito."""
    scadenza = time.monotonic() + attesa
    da_leggere = [presa, fine_qemu]
    while (resta := scadenza - time.monotonic()) > 0:
        pronti, scrivibili, _ = select.select(
            da_leggere, [presa] if da_mandare and presa in da_leggere else [], [], resta)
        if fine_qemu in pronti:
            return True
        try:
            if scrivibili:
                da_mandare = da_mandare[presa.send(da_mandare):]
            if presa in pronti and not presa.recv(65536):
                da_leggere.remove(presa)
        except BlockingIOError:
            pass
        except OSError:
            da_leggere.remove(presa)
    return False

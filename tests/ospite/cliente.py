"""Il cliente dell'agente: da fuori, sulla presa che qemu collega alla
porta dell'ospite, aspetta che l'agente sia pronto, gli manda il comando e
lo standard input, e ne riceve le uscite e lo stato; e il guasto, che dice
la causa e le ultime righe della console dell'ospite e di qemu.
"""

import json
import os
import select
import time

import agente

RIGHE_MOSTRATE = 15
# Dentro vale solo cio' che serve alle prove: le variabili di Wine, il cui
# prefisso e' nella build condivisa, e poche altre.  Mai LD_* (eatmydata,
# faketime) ne' la lingua di qui.
NOMI_INOLTRATI = {"TERM", "TZ", "SOURCE_DATE_EPOCH"}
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


def ambiente_per_ospite(ambiente):
    return {nome: valore for nome, valore in ambiente.items()
            if nome in NOMI_INOLTRATI or nome.startswith("WINE")}


def dialoga(presa, richiesta, fine_qemu, scadenze, corsa, ingresso=None,
            uscite=(1, 2)):
    """Manda la richiesta (in JSON) all'agente quando e' pronto, e ne
    restituisce lo stato.  fine_qemu e' un descrittore che diventa leggibile
    quando qemu finisce; scadenze sono quanti secondi si aspetta l'agente
    pronto e quanti il comando.  ingresso e' un descrittore da inoltrare
    come standard input (None: vuoto); uscite sono i descrittori su cui
    finiscono le uscite 1 e 2 del comando.  Si manda solo quando la presa
    lo accetta, e intanto si legge: l'agente, che scrive le uscite prima di
    leggere altro ingresso, non aspetta mai chi aspetta lui."""
    attesa_pronto, attesa = scadenze
    scadenza = time.monotonic() + attesa_pronto
    ricevuto = da_mandare = b""
    pronto = fine_ingresso = False
    presa.setblocking(False)
    while True:
        resta = scadenza - time.monotonic()
        if resta <= 0:
            if not pronto:
                raise Guasto(f"l'ospite non e' arrivato al suo init in {attesa_pronto} s",
                             corsa)
            raise Guasto(f"{richiesta['argv'][0]}: nessuna risposta dall'ospite in "
                         f"{attesa} s", corsa)
        # L'ingresso si legge solo quando quello letto prima e' partito.
        da_leggere = [presa, fine_qemu]
        if pronto and ingresso is not None and not fine_ingresso and not da_mandare:
            da_leggere.append(ingresso)
        pronti, scrivibili, _ = select.select(da_leggere, [presa] if da_mandare else [],
                                              [], resta)
        if ingresso in pronti:
            dati = os.read(ingresso, 65536)
            da_mandare += agente.messaggio(b"0", dati)
            fine_ingresso = not dati
        if scrivibili:
            try:
                da_mandare = da_mandare[presa.send(da_mandare):]
            except BlockingIOError:
                pass
        if presa in pronti:
            try:
                parte = presa.recv(65536)
            except BlockingIOError:
                continue
        elif fine_qemu in pronti:
            parte = b""
        else:
            continue
        if not parte:
            raise Guasto("qemu e' finito prima della fine del comando" if pronto
                         else "qemu e' finito prima che l'agente fosse pronto", corsa)
        messaggi, ricevuto = agente.separa(ricevuto + parte)
        for tipo, corpo in messaggi:
            if tipo == b"P" and not pronto:
                pronto = True
                da_mandare += agente.messaggio(b"R", json.dumps(richiesta).encode())
                scadenza = time.monotonic() + attesa
            elif tipo == b"F":
                return int(corpo)
            elif tipo in (b"1", b"2"):
                try:
                    agente.scrivi_tutto(uscite[0] if tipo == b"1" else uscite[1], corpo)
                except OSError as errore:
                    raise UscitaChiusa(os.strerror(errore.errno)) from None

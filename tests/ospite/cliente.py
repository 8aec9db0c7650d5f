"""Il cliente dell'agente: esegue un comando nell'ospite avviato nella sua
cartella, attraverso la porta di qemu, con i messaggi dell'agente; e il
guasto, che dice la causa e le ultime righe della console dell'ospite e
del registro del sorvegliante.
"""

import json
import os
import select
import socket
import sys
import time
import uuid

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
    """Un guasto dell'ospite o di chi lo usa; con la cartella, il messaggio
    mostra anche che cosa ne dicono la console e il sorvegliante."""

    def __init__(self, causa, cartella=None):
        if cartella is not None:
            console = cartella / "console.log"
            tutte = righe_di(console)
            notevoli = [riga for riga in tutte[:-RIGHE_MOSTRATE]
                        if any(segno in riga for segno in SEGNI_CONSOLE)]
            if notevoli:
                causa += ("\nnella console dell'ospite:\n"
                          + "\n".join(notevoli[-RIGHE_MOSTRATE:]))
            causa += (f"\nultime righe della console dell'ospite ({console}):\n"
                      + "\n".join(tutte[-RIGHE_MOSTRATE:] or ["(vuota)"]))
            registro = cartella / "sorvegliante.log"
            sorvegliante = righe_di(registro)[-RIGHE_MOSTRATE:]
            if sorvegliante:
                causa += (f"\nultime righe del sorvegliante e di qemu ({registro}):\n"
                          + "\n".join(sorvegliante))
        super().__init__(causa)


def ambiente_per_ospite(ambiente):
    return {nome: valore for nome, valore in ambiente.items()
            if nome in NOMI_INOLTRATI or nome.startswith("WINE")}


def connetti(cartella):
    presa = socket.socket(socket.AF_UNIX)
    # Il percorso relativo: quello intero puo' superare i 108 byte di una
    # presa unix.
    cartella_corrente = os.getcwd()
    os.chdir(cartella)
    try:
        presa.connect("porta")
    except OSError as errore:
        presa.close()
        raise Guasto(f"nessun ospite avviato in {cartella}: {errore}") from None
    finally:
        os.chdir(cartella_corrente)
    return presa


def esegui(cartella, argv, cartella_lavoro, ambiente, attesa, ingresso=None,
           unite=False, uscite=(sys.stdout.buffer, sys.stderr.buffer)):
    """Esegue argv nell'ospite e ne restituisce lo stato, entro attesa
    secondi.  ingresso e' un descrittore da inoltrare come standard input
    (None: vuoto); con unite, standard error finisce nello standard output,
    nell'ordine in cui il comando li scrive."""
    identificativo = uuid.uuid4().hex
    richiesta = json.dumps({
        "id": identificativo, "argv": argv, "cartella": cartella_lavoro,
        "ambiente": ambiente, "ingresso": ingresso is not None,
        "unite": unite}).encode()
    scadenza = time.monotonic() + attesa
    ricevuto = b""
    accettato = False
    with connetti(cartella) as presa:
        da_leggere = [presa] + ([ingresso] if ingresso is not None else [])
        try:
            presa.sendall(agente.messaggio(b"R", richiesta))
            while True:
                resta = scadenza - time.monotonic()
                if resta <= 0:
                    raise Guasto(f"{argv[0]}: nessuna risposta dall'ospite in "
                                 f"{attesa} s", cartella)
                pronti = select.select(da_leggere, [], [], resta)[0]
                if ingresso in pronti:
                    dati = os.read(ingresso, 65536)
                    presa.sendall(agente.messaggio(b"0", dati))
                    if not dati:
                        da_leggere.remove(ingresso)
                if presa not in pronti:
                    continue
                parte = presa.recv(65536)
                if not parte:
                    raise Guasto("l'ospite ha chiuso la porta: qemu e' finito",
                                 cartella)
                messaggi, ricevuto = agente.separa(ricevuto + parte)
                for tipo, corpo in messaggi:
                    if tipo == b"A":
                        accettato = corpo.decode() == identificativo
                    elif not accettato:
                        continue
                    elif tipo == b"F":
                        return int(corpo)
                    elif tipo in (b"1", b"2"):
                        uscita = uscite[0] if tipo == b"1" else uscite[1]
                        uscita.write(corpo)
                        uscita.flush()
        except ConnectionError as errore:
            raise Guasto(f"l'ospite ha chiuso la porta: {errore}", cartella) from None

"""Il sistema ospite in cui girano le prove del programma a 32 bit dove il
kernel di questa macchina rifiuta i programmi a 32 bit: il kernel di serie
di Debian, che li esegue, sui file di questa macchina, sotto
qemu-system-x86_64 emulato (TCG).

Uso: ospite.py avvia [--attesa S] CARTELLA CONDIVISA... [-- AVVIO...]
     ospite.py esegui [--attesa S] CARTELLA COMANDO...
     ospite.py arresta CARTELLA

avvia avvia l'ospite con le cartelle CONDIVISA agli stessi percorsi che
hanno qui, vi esegue il comando AVVIO (l'avvio di Wine; senza, true) e ne
restituisce lo stato.  CARTELLA, nella build, e' la cartella dell'ospite
(vita.py): un ospite per cartella.  esegui vi esegue un comando, nella
cartella corrente e con le variabili di Wine di chi lo chiede, gli passa lo
standard input e ne restituisce uscite e stato.  arresta lo ferma; se il
ctest che l'ha avviato finisce prima, comunque finisca, l'ospite si ferma
da se'.  S e' quanto si aspetta il comando, in secondi: meno del limite che
ctest da' alla prova, perche' sia questo messaggio a dire il guasto.

Ogni guasto, qui o nell'ospite, finisce subito con un messaggio che dice la
causa e le ultime righe della console dell'ospite.
"""

import os
import pathlib
import sys

import cliente
import vita

# Senza un comando di avvio, l'ospite e' pronto quando ne esegue uno vuoto.
NESSUN_AVVIO = ("true",)
ATTESA = 1200


def esegui_qui(cartella, argv, attesa):
    """esegui dalla riga di comando: la cartella corrente deve essere
    condivisa, lo standard input si inoltra (un terminale no: l'ospite non
    ne ha, e il comando riceve un ingresso vuoto)."""
    cartella_lavoro = os.getcwd()
    try:
        condivise = (cartella / "condivise").read_text().splitlines()
    except OSError:
        raise cliente.Guasto(f"nessun ospite avviato in {cartella}") from None
    if not any(pathlib.Path(cartella_lavoro).is_relative_to(c) for c in condivise):
        raise cliente.Guasto(f"la cartella corrente {cartella_lavoro} non e' condivisa "
                             "con l'ospite, che ha solo: " + ", ".join(condivise))
    ingresso = None
    try:
        if os.isatty(0):
            print("ospite: lo standard input e' un terminale, che l'ospite non "
                  "ha: il comando riceve un ingresso vuoto", file=sys.stderr, flush=True)
        else:
            os.fstat(0)
            ingresso = 0
    except OSError:
        pass
    uscita, errore = os.fstat(1), os.fstat(2)
    unite = (uscita.st_dev, uscita.st_ino) == (errore.st_dev, errore.st_ino)
    return cliente.esegui(cartella, argv, cartella_lavoro,
                          cliente.ambiente_per_ospite(os.environ), attesa,
                          ingresso=ingresso, unite=unite)


def principale(argomenti):
    attesa = ATTESA
    if argomenti[1:2] == ["--attesa"] and len(argomenti) > 2:
        try:
            attesa = float(argomenti[2])
        except ValueError:
            sys.exit(__doc__)
        del argomenti[1:3]
    if len(argomenti) < 2:
        sys.exit(__doc__)
    azione, cartella = argomenti[0], pathlib.Path(argomenti[1]).resolve()
    if azione == "avvia":
        condivise, avvio = argomenti[2:], NESSUN_AVVIO
        if "--" in condivise:
            separatore = condivise.index("--")
            condivise, avvio = condivise[:separatore], condivise[separatore + 1:]
        return vita.avvia(cartella, [str(pathlib.Path(c).resolve()) for c in condivise],
                          avvio, attesa)
    if azione == "esegui" and len(argomenti) > 2:
        return esegui_qui(cartella, argomenti[2:], attesa)
    if azione == "arresta" and len(argomenti) == 2:
        vita.arresta(cartella)
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    try:
        sys.exit(principale(sys.argv[1:]))
    except cliente.Guasto as guasto:
        sys.exit(f"ospite: {guasto}")

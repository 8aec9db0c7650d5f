"""Esegue un comando con l'attesa di un'esecuzione, come le prove in Python
eseguono il programma, per quelle che ctest esegue da se' (GoogleTest
sotto un emulatore): se il comando non finisce entro SECONDI a riposo per
il fattore delle attese (comune.attesa), lo si ferma e si esce con 1, con
una riga che nomina il comando e l'attesa; altrimenti con il suo stato.
Un comando che non parte e' una riga e lo stato 127.  SIGTERM, SIGINT e
SIGHUP arrivano anche al comando; con SIGKILL a questo processo il
comando muore subito.

Uso: entro.py SECONDI COMANDO...
"""

import ctypes
import os
import signal
import subprocess
import sys

import comune


def muori_con_il_genitore(genitore):
    """Nel figlio, prima di exec: SIGKILL quando finisce genitore, anche se
    e' gia' finito prima di chiederlo."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    if os.getppid() != genitore:
        os._exit(1)


def principale(argomenti):
    try:
        base = float(argomenti[0])
        if not argomenti[1:] or not 0 < base < float("inf"):
            raise ValueError
    except (ValueError, IndexError):
        sys.exit(__doc__[__doc__.index("Uso:"):].strip())
    comune.fattore_attese()
    # Un segnale arrivato prima che il comando parta gli arriva appena
    # parte: nessuno resta senza.
    ricevuti = []
    processo = None

    def inoltra(segnale, _):
        ricevuti.append(segnale)
        if processo is not None:
            processo.send_signal(segnale)
    for segnale in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(segnale, inoltra)
    try:
        processo = subprocess.Popen(
            argomenti[1:],
            preexec_fn=lambda genitore=os.getpid(): muori_con_il_genitore(genitore))
    except OSError as errore:
        print(f"entro.py: {argomenti[1]}: {errore.strerror}", file=sys.stderr)
        return 127
    if ricevuti:
        processo.send_signal(ricevuti[0])
    try:
        stato = comune.attendi_processo(processo, base)
    except comune.AttesaScaduta as errore:
        sys.exit(str(errore))
    return 128 - stato if stato < 0 else stato


if __name__ == "__main__":
    sys.exit(principale(sys.argv[1:]))

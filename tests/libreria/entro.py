"""Esegue un comando con l'attesa di un'esecuzione, come le prove in Python
eseguono il programma, per quelle che ctest esegue da se' (GoogleTest
sotto un emulatore): se il comando non finisce entro SECONDI a riposo per
il fattore delle attese (comune.attesa), lo si ferma e si esce con 1, con
una riga che nomina il comando e l'attesa; altrimenti con il suo stato.
Il comando muore anche con questo processo.

Uso: entro.py SECONDI COMANDO...
"""

import signal
import subprocess
import sys

import comune


def principale(argomenti):
    try:
        base = float(argomenti[0])
        if not argomenti[1:] or not 0 < base < float("inf"):
            raise ValueError
    except (ValueError, IndexError):
        sys.exit(__doc__[__doc__.index("Uso:"):].strip())
    comune.fattore_attese()
    # SIGTERM, da ctest, arriva anche al comando; con SIGKILL lo ferma il
    # kernel.
    processo = subprocess.Popen(argomenti[1:],
                                preexec_fn=comune.con_il_genitore(signal.SIGKILL))
    signal.signal(signal.SIGTERM, lambda segnale, _: processo.send_signal(segnale))
    try:
        stato = comune.attendi_processo(processo, base)
    except comune.AttesaScaduta as errore:
        sys.exit(str(errore))
    return 128 - stato if stato < 0 else stato


if __name__ == "__main__":
    sys.exit(principale(sys.argv[1:]))

"""Se questa macchina esegue il caricatore di Wine dato: lo avvia, come lo
avvieranno le prove (CARICATORE --version).  Dove il kernel rifiuta i
programmi a 32 bit il caricatore c'e' ed e' eseguibile, ma exec fallisce
con "Exec format error": allora scrive il motivo in una riga ed esce con
77.  Esce con 0 se il caricatore risponde, con 1 e una riga se fallisce in
altro modo o non risponde entro ATTESA secondi.  (Una shell, o
execute_process di CMake, riproverebbe il file con /bin/sh, e l'errore del
kernel non si vedrebbe.)

Uso: sonda_wine.py CARICATORE
"""

import errno
import subprocess
import sys

ATTESA = 60

if len(sys.argv) != 2:
    sys.exit(__doc__[__doc__.index("Uso:"):].strip())
caricatore = sys.argv[1]
try:
    subprocess.run([caricatore, "--version"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   timeout=ATTESA, check=True)
except OSError as errore:
    if errore.errno == errno.ENOEXEC:
        print(f"questa macchina non esegue programmi a 32 bit: {caricatore}: "
              f"{errore.strerror}")
        sys.exit(77)
    sys.exit(f"{caricatore}: {errore.strerror}")
except subprocess.TimeoutExpired:
    sys.exit(f"{caricatore} --version: nessuna risposta in {ATTESA} s")
except subprocess.CalledProcessError as errore:
    sys.exit(f"{caricatore} --version: stato {errore.returncode}: "
             f"{errore.stderr.decode(errors='replace').strip()}")

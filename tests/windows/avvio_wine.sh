#!/bin/sh
# Accende Wine per le prove dei programmi per Windows (la prova wine_avvio;
# wine_arresto lo spegne con wineserver -k): un wineserver persistente e i
# servizi di Wine, che cosi' non si pagano a ogni programma.  wineboot fa
# il prefisso WINEPREFIX se e' nuovo, o lo completa se un avvio di prima si
# e' interrotto.  Cio' che Wine scrive va in PREFISSO.log: i servizi che
# restano accesi terrebbero aperta l'uscita della prova, e ctest la
# aspetterebbe.
#
# Uso: WINEPREFIX=PREFISSO avvio_wine.sh CARTELLA_WINE
set -u
if [ $# -ne 1 ] || [ -z "${WINEPREFIX:-}" ]; then
  echo "uso: WINEPREFIX=PREFISSO $0 CARTELLA_WINE" >&2
  exit 2
fi
registro=$WINEPREFIX.log
mkdir -p "$WINEPREFIX" || exit 1
# Uno gia' acceso, di una corsa interrotta, va bene anche lui.
"$1/wineserver" -p </dev/null >"$registro" 2>&1
if ! "$1/wine64" wineboot </dev/null >>"$registro" 2>&1; then
  echo "$0: Wine non si avvia sul prefisso $WINEPREFIX; le ultime righe di $registro:" >&2
  tail -n 20 "$registro" >&2
  exit 1
fi

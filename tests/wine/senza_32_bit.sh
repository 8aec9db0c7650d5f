#!/bin/sh
# Esegue COMANDO come su una macchina il cui kernel rifiuta i programmi a 32
# bit, anche dove li esegue:
#
#   senza_32_bit.sh CARTELLA_WINE COMANDO...
#
# COMANDO gira in uno spazio dei nomi di montaggio suo, dove il caricatore
# wine di CARTELLA_WINE, ogni suo altro programma ELF a 32 bit
# (wineserver32) e ogni wine nel PATH, dove Wine cerca anche il caricatore
# a 32 bit, sono coperti da
# /dev/null, che non si esegue; WINELOADER non c'e'.  Con il sistema
# ospite chiesto anche qui, il wine64 wineboot di wine_prefisso fa cosi'
# solo la parte a 64 bit del prefisso, come dove l'ospite serve, e
# l'ospite completa il resto allo stesso modo.  Chi non e' root ha prima
# uno spazio dei nomi utente, dove e' root solo per coprire, e poi torna
# se stesso: i file che COMANDO fa restano suoi.
set -eu

uso() {
  echo "uso: $0 CARTELLA_WINE COMANDO..." >&2
  exit 2
}

a_32_bit() {
  [ -f "$1" ] && [ "$(od -An -tx1 -N5 "$1" 2>/dev/null | tr -d ' \n')" = 7f454c4601 ]
}

if [ "${1:-}" = --dentro ]; then
  uid=$2
  gid=$3
  cartella=$4
  shift 4
  for programma in "$cartella"/*; do
    if [ "$programma" = "$cartella/wine" ] || a_32_bit "$programma"; then
      mount --bind /dev/null "$programma"
    fi
  done
  vecchio_ifs=$IFS
  IFS=:
  for cartella_path in $PATH; do
    if [ -e "$cartella_path/wine" ]; then
      mount --bind /dev/null "$cartella_path/wine"
    fi
  done
  IFS=$vecchio_ifs
  unset WINELOADER
  if [ "$uid" = 0 ]; then
    exec "$@"
  fi
  exec unshare --user --map-user="$uid" --map-group="$gid" -- "$@"
fi

[ $# -ge 2 ] || uso
[ -d "$1" ] || { echo "$0: $1 non e' una cartella" >&2; exit 2; }
uid=$(id -u)
gid=$(id -g)
if [ "$uid" = 0 ]; then
  spazio=--mount
else
  spazio="--user --map-root-user --mount"
fi
if ! errore=$(unshare $spazio true 2>&1); then
  echo "$0: questa macchina non fa uno spazio dei nomi ($errore): vi si chiede il sistema ospite (ORDINA_OSPITE=SEMPRE) dove Wine di qui eseguirebbe i programmi a 32 bit, ma senza lo spazio dei nomi li eseguirebbe anche wine_prefisso" >&2
  exit 1
fi
exec unshare $spazio -- "$0" --dentro "$uid" "$gid" "$@"

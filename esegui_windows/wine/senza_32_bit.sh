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
# se stesso: i file che COMANDO fa restano suoi, e i suoi gruppi in piu'
# valgono ancora, anche se dentro si vedono come nogroup.  --dentro e' il
# passo nello spazio dei nomi nuovo, che fuori non copre nulla.
set -eu

uso() {
  echo "uso: $0 CARTELLA_WINE COMANDO..." >&2
  exit 2
}

a_32_bit() {
  [ -f "$1" ] && [ "$(od -An -tx1 -N5 "$1" 2>/dev/null | tr -d ' \n')" = 7f454c4601 ]
}

if [ "${1:-}" = --dentro ]; then
  # Chi l'ha avviato e' nello spazio dei nomi di prima: se e' lo stesso,
  # coprire coprirebbe Wine per tutti.
  if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink "/proc/$PPID/ns/mnt" 2>/dev/null)" ]; then
    echo "$0: --dentro vale solo nello spazio dei nomi che fa questo script" >&2
    exit 2
  fi
  uid=$2
  gid=$3
  cartella=$4
  shift 4
  for programma in "$cartella"/*; do
    if [ "$programma" = "$cartella/wine" ] || a_32_bit "$programma"; then
      mount --bind /dev/null "$programma"
    fi
  done
  # Le cartelle del PATH come Wine le legge: una vuota e' la corrente.
  set -f
  vecchio_ifs=$IFS
  IFS=:
  for cartella_path in $PATH; do
    if [ -e "${cartella_path:-.}/wine" ]; then
      mount --bind /dev/null "${cartella_path:-.}/wine"
    fi
  done
  IFS=$vecchio_ifs
  set +f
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
# Prima tutta la strada con true, perche' se uno spazio dei nomi non si fa
# lo si dica qui, e non come un guasto di COMANDO.
if ! errore=$(unshare $spazio -- "$0" --dentro "$uid" "$gid" "$1" true 2>&1); then
  echo "$0: questa macchina non fa uno spazio dei nomi ($errore): vi si chiede il sistema ospite (ORDINA_OSPITE=SEMPRE) dove Wine di qui eseguirebbe i programmi a 32 bit, ma senza lo spazio dei nomi li eseguirebbe anche wine_prefisso" >&2
  exit 1
fi
exec unshare $spazio -- "$0" --dentro "$uid" "$gid" "$@"

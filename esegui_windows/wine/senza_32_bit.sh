#!/bin/sh
# Esegue COMANDO come su una macchina il cui kernel rifiuta i programmi a 32
# bit, anche dove li esegue:
#
#   senza_32_bit.sh CARTELLA_WINE COMANDO...
#
# COMANDO gira sotto bwrap (pacchetto bubblewrap), che gli mostra tutto
# come fuori tranne il caricatore wine di CARTELLA_WINE, ogni suo altro
# programma ELF a 32 bit (wineserver32) e ogni wine nel PATH: li copre con
# /dev/null, che non si esegue; WINELOADER non c'e'.  Con il sistema
# ospite chiesto anche qui, il wine64 wineboot di wine_prefisso fa cosi'
# solo la parte a 64 bit del prefisso, come dove l'ospite serve, e l'ospite
# completa il resto allo stesso modo.  Chi lo esegue resta se stesso, con
# il suo gruppo: i file che COMANDO fa sono suoi, e i suoi gruppi in piu'
# valgono ancora, anche se dentro si vedono come nogroup.  Dove bwrap manca
# o non fa lo spazio dei nomi, lo dice in una riga ed esce con 125 prima di
# eseguire COMANDO.
set -eu

uso() {
  echo "uso: $0 CARTELLA_WINE COMANDO..." >&2
  exit 2
}

a_32_bit() {
  [ -f "$1" ] && [ "$(od -An -tx1 -N5 "$1" 2>/dev/null | tr -d ' \n')" = 7f454c4601 ]
}

# Esegue con bwrap gli argomenti, coperti.  bwrap crea sul disco la
# destinazione che manca, e non segue i collegamenti simbolici: si coprono
# solo file che ci sono, con il loro percorso vero.
coperto() {
  set -- -- "$@"
  for programma in "$cartella"/*; do
    # Un collegamento rotto non si copre: bwrap farebbe il file mancante.
    [ -f "$programma" ] || continue
    if [ "$programma" = "$cartella/wine" ] || a_32_bit "$programma"; then
      set -- --dev-bind /dev/null "$(realpath -- "$programma")" "$@"
    fi
  done
  # Wine cerca il caricatore a 32 bit anche nel PATH, saltandovi le
  # cartelle vuote; chi esegue wine per nome lo cerca come execvp, per cui
  # una cartella vuota, anche l'ultima, e' la corrente.
  resto=${PATH-}
  while :; do
    voce=${resto%%:*}
    case $voce in
      /*) ;;
      *) voce=$PWD/$voce ;;
    esac
    if [ -f "$voce/wine" ]; then
      set -- --dev-bind /dev/null "$(realpath -- "$voce/wine")" "$@"
    fi
    case $resto in
      *:*) resto=${resto#*:} ;;
      *) break ;;
    esac
  done
  # Con --die-with-parent COMANDO non sopravvive a bwrap fermato.
  exec bwrap --dev-bind / / --die-with-parent --unsetenv WINELOADER "$@"
}

[ $# -ge 2 ] || uso
[ -d "$1" ] || { echo "$0: $1 non e' una cartella" >&2; exit 2; }
cartella=$1
shift
# Lo spazio dei nomi che non si fa si dice qui, non come un guasto di
# COMANDO.
if ! command -v bwrap >/dev/null; then
  echo "$0: manca bwrap (pacchetto bubblewrap), che copre il Wine a 32 bit di qui" >&2
  exit 125
fi
if ! errore=$(coperto true 2>&1); then
  echo "$0: bwrap non fa lo spazio dei nomi che copre il Wine a 32 bit di qui:" \
    "$(printf '%s' "$errore" | tr '\n' ' ')" >&2
  exit 125
fi
coperto "$@"

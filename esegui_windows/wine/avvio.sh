#!/bin/sh
# L'avvio di Wine per le prove dei programmi per Windows, lo stesso per
# ctest (la prova wine_avvio), in ogni ospite e a mano:
#
#   WINEPREFIX=PREFISSO avvio.sh CARTELLA_WINE BIT [COMANDO...]
#   WINEPREFIX=PREFISSO avvio.sh CARTELLA_WINE BIT --solo-prefisso
#   WINEPREFIX=PREFISSO avvio.sh CARTELLA_WINE 32 --parte-a-64-bit
#
# CARTELLA_WINE ha wine64 e wineserver (in Debian /usr/lib/wine), e wine
# per i programmi a 32 bit; BIT, 32 o 64, e' la larghezza dei programmi da
# eseguire.  Se PREFISSO non c'e', lo fa in PREFISSO.nuovo, con quanto dice
# Wine nel registro PREFISSO.log, e ve lo sposta solo intero: i processi di
# Wine finiti, kernel32.dll in syswow64 (a 64 bit in system32) e ogni file
# scritto sul disco.  Un PREFISSO che non e' intero lo rifiuta, senza
# toglierlo: chi l'ha fatto non si sa.  Poi avvia un wineserver
# persistente e i servizi di Wine, che cosi' non si pagano a ogni
# programma.  Con COMANDO, lo esegue, ferma il wineserver ed esce con lo
# stato del comando; senza, lascia Wine acceso.  Con --solo-prefisso fa il
# prefisso, se manca, e Wine non si avvia: l'ospite che lo fa si spegne
# subito dopo.
#
# Con --parte-a-64-bit si fa soltanto la parte a 64 bit del prefisso nuovo,
# in PREFISSO.nuovo, segnata, che un avvio dopo completa: l'ospite, dove
# Wine e' emulato, la riceve gia' fatta dal wine64 di qui, nativo.  wine64
# wineboot, dove i programmi a 32 bit girano, fa anche l'altra parte; dove
# non girano (o sotto senza_32_bit.sh), syswow64 resta vuota: vi si copiano
# le DLL di Wine a 32 bit, con la data del secondo 1 del 1970, che nessun
# file di Wine ha, e l'avvio dopo la completa con wine, a 32 bit, e la
# sezione Wow64Install di wine.inf, come farebbe wineboot; le DLL che la
# sezione non ha riscritto hanno ancora quella data, e si tolgono.
#
# I tre modi, quindi, e dove ciascuno finisce prima della fine del file:
#   - COMANDO (o nulla): il prefisso se manca, poi Wine, poi il comando;
#   - --solo-prefisso: esce appena il prefisso e' intero e al suo posto;
#   - --parte-a-64-bit: esce appena la parte a 64 bit e' fatta e segnata,
#     o subito se lo e' gia', o se il prefisso c'e'.
#
# Un prefisso ha un solo avvio alla volta: chi arriva secondo aspetta il
# blocco PREFISSO.blocco (flock), che e' solo di chi lo possiede, e lo
# dice.  Nell'ospite il blocco chiesto da qui non esclude gli altri ospiti:
# lo tiene ospite.py, fuori, per tutta la vita dell'ospite, esclusivo per
# chi fa il prefisso e condiviso per chi lo usa gia' fatto, sotto una sua
# copia in memoria.
set -u

uso() {
  echo "uso: WINEPREFIX=PREFISSO $0 CARTELLA_WINE 32|64 [COMANDO...]" >&2
  echo "     WINEPREFIX=PREFISSO $0 CARTELLA_WINE 32|64 --solo-prefisso" >&2
  echo "     WINEPREFIX=PREFISSO $0 CARTELLA_WINE 32 --parte-a-64-bit" >&2
  exit 2
}
[ $# -ge 2 ] || uso
case $2 in
  32) sistema=syswow64 ;;
  64) sistema=system32 ;;
  *) uso ;;
esac
prefisso=${WINEPREFIX:-}
# Senza le barre finali: PREFISSO.blocco e PREFISSO.nuovo stanno accanto.
while [ "$prefisso" != "${prefisso%/}" ]; do
  prefisso=${prefisso%/}
done
case $prefisso in
  /*) ;;
  "")
    echo "$0: manca WINEPREFIX, il prefisso di Wine (per le prove, la cartella wine nella build)" >&2
    exit 2 ;;
  *)
    echo "$0: WINEPREFIX=$prefisso non e' un percorso assoluto, come Wine lo vuole" >&2
    exit 2 ;;
esac
wine64=$1/wine64
wineserver=$1/wineserver
for programma in "$wine64" "$wineserver"; do
  if ! [ -x "$programma" ]; then
    echo "$0: manca $programma (pacchetto wine64)" >&2
    exit 1
  fi
done
wine32=$1/wine
shift 2
solo_64=
solo_prefisso=
case ${1:-} in
  --parte-a-64-bit)
    [ $# -eq 1 ] && [ "$sistema" = syswow64 ] || uso
    solo_64=1
    solo_prefisso=1
    shift ;;
  --solo-prefisso)
    [ $# -eq 1 ] || uso
    solo_prefisso=1
    shift ;;
esac
nuovo=$prefisso.nuovo
# Il segno, in PREFISSO.nuovo, della parte a 64 bit finita e sul disco.
parte_64=$nuovo/.parte-a-64-bit
registro=$prefisso.log

# Con ORDINA_MISURE, una cartella, quanto dura ogni fase, in un file suo
# (bench/costo_ospite.py).
# Una cartella che non si scrive toglie le misure, non la prova.
misure=
if [ -n "${ORDINA_MISURE:-}" ]; then
  misure=$(mktemp "$ORDINA_MISURE/wine-XXXXXX" 2>/dev/null) &&
    echo "prova ${ORDINA_PROVA:-}" >"$misure" || misure=
fi
inizio=$(date +%s.%N)
fase() {
  adesso=$(date +%s.%N)
  if [ -n "$misure" ]; then
    echo "$1 $inizio $adesso" >>"$misure" || :
  fi
  inizio=$adesso
}

# Il descrittore 9 e' il blocco.  Wine e il comando non lo ereditano: il
# blocco finisce con questo script, non con un wineserver che resta.  E'
# solo di chi lo possiede (0600): a chi puo' aprirlo, anche in lettura,
# basta un flock per far aspettare tutti.
blocco=$prefisso.blocco
non_mio() {
  echo "$0: il blocco $blocco non e' di questo utente: un altro potrebbe tenerlo; lo tolga chi lo possiede" >&2
  exit 1
}
if { [ -e "$blocco" ] || [ -L "$blocco" ]; } && ! [ -O "$blocco" ]; then
  non_mio
fi
umask_di_prima=$(umask)
umask 077
exec 9>>"$blocco" || exit 1
umask "$umask_di_prima"
# Quello aperto, non il nome, che puo' essere cambiato nel frattempo; uno
# lasciato piu' aperto da una build di prima si chiude.
[ -O /proc/self/fd/9 ] || non_mio
chmod 600 /proc/self/fd/9 || exit 1
if ! flock -n 9; then
  echo "$0: aspetto chi sta usando il prefisso $prefisso (blocco $blocco)" >&2
  flock 9 || exit 1
fi

kernel32=drive_c/windows/$sistema/kernel32.dll
non_intero() {
  echo "$0: Wine non ha fatto un prefisso intero in $nuovo ($1), ultime righe del registro $registro:" >&2
  tail -n 20 "$registro" >&2
  exit 1
}

# Le DLL di Wine a 32 bit, dove le mette Debian: la parte a 32 bit del
# prefisso ne ha bisogno per eseguirsi, e poi le installa.
cartella_wine=$(dirname "$wine32")
dll32=$(realpath -m "$cartella_wine/../i386-linux-gnu/wine/i386-windows")
inf=$(realpath -m "$cartella_wine/../../share/wine/wine.inf")
syswow64=$nuovo/drive_c/windows/syswow64
# La data delle DLL copiate, che nessun file di Wine ha: il secondo 1 del
# 1970.
copiate=1
serve() {
  for file in "$@"; do
    if ! [ -e "$file" ]; then
      echo "$0: manca $file, per la parte a 32 bit del prefisso (pacchetto wine32:i386)" >&2
      exit 1
    fi
  done
}

# La parte a 32 bit, come la fa wineboot, con la sezione Wow64Install di
# wine.inf; le DLL copiate prima, che hanno la data $copiate, se la sezione
# non le ha riscritte non sarebbero nel prefisso, e si tolgono.  Il
# prefisso ha gli stessi file e le stesse chiavi di quello di wineboot, che
# pero' fa questa parte prima di quella a 64 bit: qui alcuni valori scritti
# da entrambe, come le icone di shell32.dll, nominano syswow64 e non
# system32.
parte_a_32_bit() {
  serve "$wine32" "$inf"
  esito=0
  WINEPREFIX=$nuovo WINEDEBUG=err+all "$wine32" rundll32.exe setupapi,InstallHinfSection \
    Wow64Install 128 "\\\\?\\unix$inf" </dev/null >>"$registro" 2>&1 9>&- || esito=$?
  WINEPREFIX=$nuovo "$wineserver" -w >>"$registro" 2>&1 9>&-
  if [ $esito != 0 ]; then
    non_intero "wine rundll32 Wow64Install: stato $esito"
  fi
  find "$syswow64" -maxdepth 1 -type f ! -newermt @$copiate -delete || exit 1
}
if ! [ -s "$prefisso/$kernel32" ]; then
  if [ -e "$prefisso" ]; then
    echo "$0: $prefisso non e' un prefisso di Wine intero (manca $kernel32): lo tolga e riprovi" >&2
    exit 1
  fi
  # Sullo standard error: le uscite sono solo quelle di COMANDO.
  echo "prefisso di Wine nuovo in $prefisso (qualche minuto, registro in $registro)" >&2
  # Un PREFISSO.nuovo rimasto senza il segno l'ha lasciato un avvio
  # interrotto o fallito.
  if ! [ -f "$parte_64" ]; then
    rm -rf "$nuovo" && mkdir "$nuovo" || exit 1
    # Il caricatore aspetta il primo avvio di un prefisso al piu' 5 minuti,
    # che a una macchina carica non bastano: conta che wineserver -w torni.
    esito=0
    WINEPREFIX=$nuovo WINEDEBUG=err+all "$wine64" wineboot </dev/null >"$registro" 2>&1 9>&- || esito=$?
    WINEPREFIX=$nuovo "$wineserver" -w >>"$registro" 2>&1 9>&-
    if ! [ -s "$nuovo/drive_c/windows/system32/kernel32.dll" ]; then
      non_intero "wineboot: stato $esito, manca drive_c/windows/system32/kernel32.dll"
    fi
    # Dove i programmi a 32 bit non girano, syswow64 e' rimasta vuota: vi si
    # copiano qui, dove costa poco, le DLL che servono alla parte a 32 bit,
    # e il segno dice che resta da fare.  Il segno vale solo se il resto e'
    # gia' sul disco.
    if [ -n "$solo_64" ]; then
      da_fare=
      if ! [ -s "$nuovo/$kernel32" ]; then
        serve "$dll32/kernel32.dll"
        mkdir -p "$syswow64" && cp "$dll32"/* "$syswow64"/ &&
          touch -d @$copiate "$syswow64"/* || exit 1
        da_fare=32
      fi
      sync -f "$nuovo" && echo $da_fare >"$parte_64" || exit 1
      fase prefisso
      exit 0
    fi
  fi
  # La parte a 64 bit e' gia' fatta, segnata: a questa opzione non resta
  # nulla, e Wine non si avvia.
  [ -z "$solo_64" ] || exit 0
  if [ "$(cat "$parte_64" 2>/dev/null)" = 32 ]; then
    parte_a_32_bit
  fi
  if ! [ -s "$nuovo/$kernel32" ]; then
    non_intero "manca $kernel32"
  fi
  rm -f "$parte_64" || exit 1
  # Sul disco prima di spostarlo: nell'ospite i file scritti restano nella
  # sua memoria, e un ospite fermato dopo lo spostamento lascerebbe un
  # prefisso che sembra intero, con file vuoti.
  sync -f "$nuovo" || exit 1
  mv "$nuovo" "$prefisso" || exit 1
  fase prefisso
fi

# Il prefisso c'e': a queste opzioni non resta nulla, e Wine non si avvia.
[ -z "$solo_prefisso" ] || exit 0

# I servizi di Wine non ereditano i flussi di chi avvia: chi li legge
# aspetterebbe per sempre la loro fine.  Un wineserver gia' acceso va bene.
"$wineserver" -p </dev/null >/dev/null 2>&1 9>&-
if ! "$wine64" wineboot </dev/null >>"$registro" 2>&1 9>&-; then
  echo "$0: wineboot non e' riuscito sul prefisso $prefisso, ultime righe del registro $registro:" >&2
  tail -n 20 "$registro" >&2
  exit 1
fi
fase avvio_wine
[ $# -gt 0 ] || exit 0
esito=0
"$@" 9>&- || esito=$?
fase comando
"$wineserver" -k 9>&-
fase arresto_wine
exit $esito

#!/bin/sh
# Uso: entro.sh SECONDI COMANDO...
#
# Esegue COMANDO con l'attesa di un'esecuzione delle prove, per quelle che
# ctest esegue da se' (GoogleTest sotto un emulatore): SECONDI a riposo per
# il fattore ORDINA_FATTORE_ATTESE dell'ambiente, come libreria/comune.py.
# Scaduta, timeout ferma il comando con il suo gruppo di processi (SIGTERM,
# 5 s dopo SIGKILL) e si esce con 1 e la riga di comune.scaduta; se no con
# lo stato del comando, o di timeout che non lo avvia (127: non c'e').
# ^C, SIGTERM e SIGHUP fermano anche il comando.

# L'attesa, i secondi e il fattore, con %g come in comune.scaduta.
valori=$(awk -v n=$# -v base="${1-}" -v fattore="${ORDINA_FATTORE_ATTESE-1}" 'BEGIN {
    numero = "^([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?$"
    if (n < 2 || base !~ numero || base <= 0) {
        print "Uso: entro.sh SECONDI COMANDO..." > "/dev/stderr"; exit 2 }
    if (fattore !~ numero || fattore <= 0) {
        printf "ORDINA_FATTORE_ATTESE=%c%s%c: vuole un numero maggiore di zero\n",
            39, fattore, 39 > "/dev/stderr"; exit 1 }
    printf "%g %g %g\n", base * fattore, base, fattore }') || exit
shift
read -r attesa base fattore <<FINE
$valori
FINE

# timeout fa del comando un gruppo di processi suo, che i segnali per il
# nostro gruppo (^C) non raggiungono: li gira la trappola, anche quello
# arrivato prima del pid.  Perche' scatti mentre si aspetta, timeout va in
# sottofondo, dove sh gli darebbe /dev/null: lo standard input passa dal 3.
ferma() {
    segnale=$1
    [ -z "${figlio-}" ] || kill -s "$segnale" "$figlio" 2>/dev/null
}
for nome in INT TERM HUP; do
    trap "ferma $nome" "$nome"
done
read -r inizio _ </proc/uptime
exec 3<&0
timeout -k 5 "$attesa" "$@" <&3 3<&- &
figlio=$!
exec 3<&-
[ -z "${segnale-}" ] || kill -s "$segnale" "$figlio" 2>/dev/null
# wait torna anche per ogni segnale girato: si riaspetta finche' timeout
# c'e'.  Di timeout ucciso da SIGKILL sh direbbe "Killed".
while wait "$figlio" 2>/dev/null; stato=$?
      [ "$stato" -gt 128 ] && kill -0 "$figlio" 2>/dev/null; do
    :
done
read -r fine _ </proc/uptime

# Alla scadenza timeout esce con 124, o con 137 se e' servito SIGKILL, che
# uccide anche lui: e' scaduta se e' passata l'attesa (/proc/uptime non
# salta, e va al centesimo), perche' prima lo stesso stato e' del comando.
if { [ "$stato" -eq 124 ] || [ "$stato" -eq 137 ]; } &&
   awk -v inizio="$inizio" -v fine="$fine" -v attesa="$attesa" \
       'BEGIN { exit !(fine - inizio + 0.01 >= attesa) }'; then
    echo "$*: non e' finito; attesa scaduta dopo $attesa s ($base s a riposo x" \
         "ORDINA_FATTORE_ATTESE=$fattore)" >&2
    exit 1
fi
exit "$stato"

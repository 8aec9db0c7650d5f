#!/usr/bin/env bash
# Quanto costa un'esecuzione completa di ordina con dieci valori, accanto al
# pavimento (un programma C++ che non fa nulla, compilato e collegato allo
# stesso modo) e a `sort -n` di coreutils sugli stessi valori: istruzioni
# contate da callgrind (ripetibili anche su una macchina carica) e memoria di
# picco da /usr/bin/time.
#
# Uso: bench/costo_esecuzione.sh [PROGRAMMA [PAVIMENTO]]
#      (predefiniti build/misure/ordina e build/misure/bench/pavimento)
set -euo pipefail

programma=${1:-build/misure/ordina}
pavimento=${2:-build/misure/bench/pavimento}
valori=(42 -7 2147483647 0 13 -2147483648 99 5 -1 8)
export LC_ALL=C

for comando in valgrind /usr/bin/time sort; do
  command -v "$comando" >/dev/null || { echo "manca $comando" >&2; exit 1; }
done
for file in "$programma" "$pavimento"; do
  [ -x "$file" ] || { echo "manca $file: cmake --workflow --preset misure" >&2; exit 1; }
done

cartella=$(mktemp -d)
trap 'rm -rf "$cartella"' EXIT
{ echo "${#valori[@]}"; printf '%s\n' "${valori[@]}"; } > "$cartella/ordina.in"
printf '%s\n' "${valori[@]}" > "$cartella/sort.in"

istruzioni() {
  local ingresso=$1; shift
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" \
    < "$ingresso" 2>&1 >/dev/null | sed -n 's/.*Collected : *//p'
}

# Mediana di undici esecuzioni, in KiB: la memoria di picco varia un poco.
picco() {
  local ingresso=$1; shift
  for _ in $(seq 11); do
    /usr/bin/time -f %M "$@" < "$ingresso" 2>&1 >/dev/null | tail -n 1
  done | sort -n | sed -n 6p
}

printf '%-10s %14s %18s\n' comando istruzioni "picco (KiB)"
printf '%-10s %14s %18s\n' ordina \
  "$(istruzioni "$cartella/ordina.in" "$programma")" \
  "$(picco "$cartella/ordina.in" "$programma")"
printf '%-10s %14s %18s\n' pavimento \
  "$(istruzioni /dev/null "$pavimento")" \
  "$(picco /dev/null "$pavimento")"
printf '%-10s %14s %18s\n' "sort -n" \
  "$(istruzioni "$cartella/sort.in" sort -n)" \
  "$(picco "$cartella/sort.in" sort -n)"

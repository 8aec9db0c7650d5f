"""Quanto costano le prove del programma a 32 bit nel sistema ospite, da una
build nuova: per ogni prova il tempo intero e, per ogni ospite che avvia,
qemu fino all'agente, l'avvio di Wine, il comando e l'arresto, con il
processore che qemu ha usato rispetto al tempo; poi ogni esecuzione di un
programma dentro il comando, con la sua durata.  Le fasi le scrivono
ospite.py, tests/wine/avvio.sh e le prove stesse, quando ORDINA_MISURE
nomina una cartella (una per prova, qui).

Uso: costo_ospite.py [--preset PRESET] [--tieni] [-D VAR=VALORE ...] [PROVA...]

PRESET e' windows-x86-ospite se non lo si dice; le prove si eseguono una
alla volta, ospite_avvio (che fa il prefisso di Wine) per prima, nell'ordine
di ctest, o solo quelle dette (ospite_avvio sempre).  La build sta in una
cartella nuova sotto build/, tolta alla fine se non c'e' --tieni.  La
tabella, in Markdown, va sullo standard output; il resto sullo standard
error.
"""

import argparse
import datetime
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SORGENTI = pathlib.Path(__file__).resolve().parent.parent
PRIMA = "ospite_avvio"


def esegui(*argv, **opzioni):
    print("+ " + " ".join(map(str, argv)), file=sys.stderr, flush=True)
    return subprocess.run(argv, check=True, stdout=sys.stderr, **opzioni)


def prove_di(build):
    elenco = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                            check=True, capture_output=True, text=True).stdout
    return [prova["name"] for prova in json.loads(elenco)["tests"]]


def leggi_misure(cartella):
    ospiti, esecuzioni, wine = [], [], []
    for file in sorted(cartella.iterdir()):
        if file.name.startswith("wine-"):
            fasi = {}
            for riga in file.read_text().splitlines():
                nome, inizio, fine = riga.split()
                fasi[nome] = float(fine) - float(inizio)
            wine.append(fasi)
            continue
        misura = json.loads(file.read_text())
        (ospiti if misura["tipo"] == "ospite" else esecuzioni).append(misura)
    return ospiti, esecuzioni, wine


def secondi(valore):
    return f"{valore:.1f}" if valore is not None else "–"


def riga_prova(nome, parete, stato, ospiti, esecuzioni, wine):
    def somma(elenco, chiave):
        valori = [voce[chiave] for voce in elenco if chiave in voce]
        return sum(valori) if valori else None
    tempo_ospiti = somma(ospiti, "parete")
    cpu = somma(ospiti, "cpu")
    carico = f"{cpu / tempo_ospiti:.2f}" if cpu and tempo_ospiti else "–"
    durate = [voce["secondi"] for voce in esecuzioni]
    programmi = (f"{len(durate)}: {sum(durate):.1f} s, mediana {statistics.median(durate):.2f}, "
                 f"massimo {max(durate):.2f}" if durate else "–")
    prefisso = somma(wine, "prefisso")
    return (f"| `{nome}`{'' if stato == 0 else ' (fallita)'} | {secondi(parete)} | {len(ospiti)} "
            f"| {secondi(somma(ospiti, 'avvio'))} "
            f"| {secondi(somma(wine, 'avvio_wine'))}"
            f"{f' (+{prefisso:.1f} prefisso)' if prefisso else ''} "
            f"| {secondi(somma(wine, 'comando'))} "
            f"| {secondi(somma(ospiti, 'arresto'))} "
            f"| {carico} | {programmi} |")


def principale():
    argomenti = argparse.ArgumentParser(usage=__doc__[__doc__.index("Uso:"):])
    argomenti.add_argument("--preset", default="windows-x86-ospite")
    argomenti.add_argument("--tieni", action="store_true")
    argomenti.add_argument("-D", dest="variabili", action="append", default=[])
    argomenti.add_argument("prove", nargs="*")
    scelte = argomenti.parse_args()

    (SORGENTI / "build").mkdir(exist_ok=True)
    build = pathlib.Path(tempfile.mkdtemp(dir=SORGENTI / "build", prefix="costo-ospite-"))
    try:
        return misura(build, scelte)
    finally:
        if not scelte.tieni:
            shutil.rmtree(build)
        else:
            print(f"la build resta in {build}", file=sys.stderr)


def misura(build, scelte):
    esegui("cmake", "--preset", scelte.preset, "-B", build,
           *[f"-D{variabile}" for variabile in scelte.variabili], cwd=SORGENTI)
    esegui("cmake", "--build", build)
    tutte = prove_di(build)
    if PRIMA not in tutte:
        sys.exit(f"{scelte.preset}: nessuna prova {PRIMA}: le prove non girano "
                 "nell'ospite (build/.../prove_saltate.txt dice perche')")
    scelte_prove = [p for p in tutte if p != PRIMA and (not scelte.prove or p in scelte.prove)]
    righe, totale, guasti = [], 0.0, []
    for nome in [PRIMA] + scelte_prove:
        cartella = build / "misure" / nome
        cartella.mkdir(parents=True)
        inizio = time.monotonic()
        # Le prove dopo la prima non rifanno l'avvio della fixture.
        stato = subprocess.run(
            ["ctest", "--test-dir", build, "--output-on-failure", "-R", f"^{nome}$",
             *(["-FS", "wine"] if nome != PRIMA else [])],
            env=dict(os.environ, ORDINA_MISURE=str(cartella)),
            stdout=sys.stderr, check=False).returncode
        parete = time.monotonic() - inizio
        totale += parete
        if stato:
            guasti.append(nome)
        righe.append(riga_prova(nome, parete, stato, *leggi_misure(cartella)))

    carico = os.getloadavg()
    print(f"Misurato il {datetime.date.today().isoformat()}, preset `{scelte.preset}`"
          f"{', ' + ' '.join(scelte.variabili) if scelte.variabili else ''}, "
          f"{os.cpu_count()} core, {macchina()}; carico medio alla fine "
          f"{carico[0]:.1f}.\n")
    print("| prova | s | ospiti | qemu fino all'agente | avvio di Wine | comando "
          "| arresto | cpu di qemu / tempo | esecuzioni nel comando |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|---|")
    print("\n".join(righe))
    print(f"| tutte | {totale:.1f} | | | | | | | |")
    if guasti:
        print(f"\nfallite: {', '.join(guasti)}", file=sys.stderr)
        return 1
    return 0


def macchina():
    sonda = subprocess.run([sys.executable, SORGENTI / "tests/ospite/se_esegue_32_bit.py",
                            "-", "true"], capture_output=True, text=True, check=False)
    return ("esegue i programmi a 32 bit" if sonda.returncode == 0
            else "rifiuta i programmi a 32 bit")


if __name__ == "__main__":
    sys.exit(principale())

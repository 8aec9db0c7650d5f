"""Quanto costano le prove del programma a 32 bit nel sistema ospite, da una
build nuova, eseguite come le esegue ctest --preset (con i suoi processi
paralleli): il tempo di tutte e di ciascuna e, per ogni ospite che una
prova avvia, qemu fino all'agente, l'avvio di Wine, il comando e
l'arresto, con il processore che qemu ha usato rispetto al tempo; poi ogni
esecuzione di un programma dentro il comando, con la sua durata.  Le fasi
le scrivono ospite.py, tests/wine/avvio.sh e le prove stesse quando
ORDINA_MISURE nomina una cartella, ciascuna con il nome della prova
(ORDINA_PROVA, che ctest da' a ogni prova).

Uso: costo_ospite.py [--preset PRESET] [--tieni] [-D VAR=VALORE ...]

PRESET e' windows-x86-ospite se non lo si dice.  La build sta in una
cartella nuova sotto build/, tolta alla fine se non c'e' --tieni.  La
tabella, in Markdown, va sullo standard output; il resto sullo standard
error.
"""

import argparse
import collections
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
from xml.etree import ElementTree

SORGENTI = pathlib.Path(__file__).resolve().parent.parent
PRIMA = "ospite_avvio"


def esegui(*argv, **opzioni):
    print("+ " + " ".join(map(str, argv)), file=sys.stderr, flush=True)
    return subprocess.run(argv, check=True, stdout=sys.stderr, **opzioni)


def processi_del_preset(nome):
    """I processi paralleli (execution.jobs) del preset di prova nome, anche
    da quelli che eredita; 1 se nessuno li dice."""
    preset = {voce["name"]: voce for voce in json.loads(
        (SORGENTI / "CMakePresets.json").read_text())["testPresets"]}
    da_vedere = [nome]
    while da_vedere:
        voce = preset[da_vedere.pop(0)]
        if "jobs" in voce.get("execution", {}):
            return voce["execution"]["jobs"]
        eredita = voce.get("inherits", [])
        da_vedere += [eredita] if isinstance(eredita, str) else eredita
    return 1


def prove_di(build):
    elenco = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                            check=True, capture_output=True, text=True).stdout
    return [prova["name"] for prova in json.loads(elenco)["tests"]]


def tempi_di(rapporto):
    """Secondi ed esito di ogni prova, dal rapporto JUnit di ctest."""
    tempi = {}
    for caso in ElementTree.parse(rapporto).getroot().iter("testcase"):
        tempi[caso.get("name")] = (float(caso.get("time")), caso.get("status") == "run"
                                   and caso.find("failure") is None)
    return tempi


def leggi_misure(cartella):
    """Le misure di ogni prova: ospiti, esecuzioni e fasi di Wine."""
    misure = collections.defaultdict(lambda: ([], [], []))
    for file in sorted(cartella.iterdir()):
        if file.name.startswith("wine-"):
            righe = file.read_text().splitlines()
            prova = righe[0].split(" ", 1)[1] if righe else ""
            fasi = {}
            for riga in righe[1:]:
                nome, inizio, fine = riga.split()
                fasi[nome] = float(fine) - float(inizio)
            misure[prova][2].append(fasi)
            continue
        misura = json.loads(file.read_text())
        misure[misura["prova"]][0 if misura["tipo"] == "ospite" else 1].append(misura)
    return misure
def secondi(valore):
    return f"{valore:.1f}" if valore is not None else "–"


def riga_prova(nome, parete, riuscita, ospiti, esecuzioni, wine):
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
    return (f"| `{nome}`{'' if riuscita else ' (fallita)'} | {secondi(parete)} | {len(ospiti)} "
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
    prove = prove_di(build)
    if PRIMA not in prove:
        sys.exit(f"{scelte.preset}: nessuna prova {PRIMA}: le prove non girano "
                 f"nell'ospite ({build}/prove_saltate.txt dice perche')")
    processi = processi_del_preset(scelte.preset)
    cartella = build / "misure"
    cartella.mkdir()
    inizio = time.monotonic()
    subprocess.run(["ctest", "--test-dir", build, "--output-on-failure", "-j", str(processi),
                    "--output-junit", build / "prove.xml"],
                   env=dict(os.environ, ORDINA_MISURE=str(cartella)),
                   stdout=sys.stderr, check=False)
    totale = time.monotonic() - inizio
    tempi, misure = tempi_di(build / "prove.xml"), leggi_misure(cartella)

    carico = os.getloadavg()
    print(f"Misurato il {datetime.date.today().isoformat()}, preset `{scelte.preset}`"
          f"{', ' + ' '.join(scelte.variabili) if scelte.variabili else ''}, "
          f"{processi} prove alla volta, {os.cpu_count()} core, {macchina()}; carico "
          f"medio alla fine {carico[0]:.1f}.\n")
    print("| prova | s | ospiti | qemu fino all'agente | avvio di Wine | comando "
          "| arresto | cpu di qemu / tempo | esecuzioni nel comando |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|---|")
    for nome in prove:
        parete, riuscita = tempi.get(nome, (None, False))
        print(riga_prova(nome, parete, riuscita, *misure[nome]))
    print(f"| tutte, dall'inizio alla fine | {totale:.1f} | | | | | | | |")
    fallite = [nome for nome in prove if not tempi.get(nome, (0, False))[1]]
    if fallite:
        print(f"\nfallite o non eseguite: {', '.join(fallite)}", file=sys.stderr)
        return 1
    return 0


def macchina():
    sonda = subprocess.run([sys.executable, SORGENTI / "tests/ospite/se_esegue_32_bit.py",
                            "-", "true"], capture_output=True, text=True, check=False)
    return ("esegue i programmi a 32 bit" if sonda.returncode == 0
            else "rifiuta i programmi a 32 bit")


if __name__ == "__main__":
    sys.exit(principale())

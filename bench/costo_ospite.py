"""Quanto costano le prove del programma a 32 bit nel sistema ospite, da una
build nuova, eseguite con ctest --test-dir BUILD -j N, dove N sono i
processi paralleli del preset di prova (execution.jobs): il tempo di tutte e di ciascuna e, per ogni ospite
che una prova avvia, qemu fino all'agente, l'avvio di Wine, il comando e
l'arresto, con il processore che qemu ha usato rispetto al tempo; poi ogni
esecuzione di un programma dentro il comando, con la sua durata.  Le fasi
le scrivono ospite.py, esegui_windows/wine/avvio.sh e le prove stesse quando
ORDINA_MISURE nomina una cartella, ciascuna con il nome della prova
(ORDINA_PROVA, che ctest da' a ogni prova).

Uso: costo_ospite.py [--preset PRESET] [--prima COMMIT] [--tieni] [--attesa-rimasti S] [-D VAR=VALORE ...]

PRESET e' windows-x86-ospite se non lo si dice: la strada di una macchina
che rifiuta i programmi a 32 bit, su qualunque macchina.  Con --prima, le
stesse prove di COMMIT (le sue sorgenti da git archive, il suo preset, i
suoi processi paralleli), misurate prima di queste, nella stessa corsa: le
due cifre si confrontano solo cosi', perche' da una macchina all'altra
l'emulazione va anche il doppio piu' lenta.  Tutto sta in una cartella
nuova sotto build/, tolta alla fine se non c'e' --tieni.  Le tabelle, in
Markdown, vanno sullo standard output; il resto sullo standard error.  Un
segnale (^C) prima delle prove ferma subito tutto; durante le prove arriva
anche a loro, e si aspetta che ogni ospite si sia fermato prima di togliere
qualcosa.  Finito ctest, i processi rimasti hanno S secondi per finire
(se --attesa-rimasti non lo dice, la fermata di un ospite al fattore
dell'ospite per la lentezza della build, ORDINA_LENTEZZA,
esegui_windows/ospite/agente.py, Attese, piu' un margine), poi SIGKILL, e
lo si dice.  Le -D valgono per le due build; a un COMMIT di prima di
ORDINA_LENTEZZA la lentezza arriva con il suo nome di allora,
ORDINA_FATTORE_ATTESE.  Un rapporto di ctest
o un file di misura mancante o tagliato si dice in una riga.
"""

import argparse
import collections
import contextlib
import ctypes
import datetime
import json
import os
import pathlib
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from xml.etree import ElementTree

SORGENTI = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SORGENTI / "tests"))
sys.path.insert(0, str(SORGENTI / "esegui_windows/ospite"))
from libreria import comune  # noqa: E402
from agente import FATTORE_OSPITE, Attese  # noqa: E402
PRIMA = "ospite_avvio"
SEGNALI = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Oltre la fermata di un ospite, per l'uscita di Python dei suoi clienti
# con la macchina carica.
MARGINE = 18


class Guasto(Exception):
    """Un file che ctest o le prove dovevano scrivere manca o e' tagliato."""


class Interrotto(Exception):
    """Un segnale prima delle prove o dopo."""

    def __init__(self, segnale):
        super().__init__(signal.Signals(segnale).name)
        self.segnale = segnale


class Segnali:
    """Il gestore di SEGNALI di tutto lo script.  Di solito il primo ferma
    subito (Interrotto); mentre un comando nasce (inoltra, senza gruppo) lo
    si ricorda soltanto; durante le prove (inoltra) lo si ricorda e lo si
    manda al gruppo di processi di ctest, se e' gia' partito."""

    def __init__(self):
        self.ricevuti = []
        self.inoltra = False
        self.gruppo = None

    def __call__(self, segnale, _):
        primo = not self.ricevuti
        self.ricevuti.append(segnale)
        if not self.inoltra:
            # Uno dopo il primo non interrompe la fermata che quello ha
            # cominciato.
            if primo:
                raise Interrotto(segnale)
            return
        if primo and self.gruppo is not None:
            print("costo_ospite: aspetto che le prove fermino i loro ospiti",
                  file=sys.stderr, flush=True)
        if self.gruppo is not None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.gruppo, segnale)


def esegui(segnali, *argv, input=None, **opzioni):
    """Il comando in un gruppo di processi suo: interrotto, si ferma tutto
    il gruppo, anche i figli della compilazione."""
    print("+ " + " ".join(map(str, argv)), file=sys.stderr, flush=True)
    if input is not None:
        opzioni["stdin"] = subprocess.PIPE
    # Mentre il comando nasce, un segnale si ricorda soltanto: sollevato
    # dentro Popen, lascerebbe acceso il comando gia' nato, senza il suo
    # numero per fermarlo.
    segnali.inoltra = True
    try:
        processo = subprocess.Popen(argv, stdout=sys.stderr, process_group=0, **opzioni)
    except BaseException:
        segnali.inoltra = False
        raise
    with processo:
        try:
            segnali.inoltra = False
            if segnali.ricevuti:
                raise Interrotto(segnali.ricevuti[0])
            processo.communicate(input)
        except BaseException:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(processo.pid, signal.SIGKILL)
            processo.wait()
            raise
    if processo.returncode:
        raise subprocess.CalledProcessError(processo.returncode, argv)


def processi_del_preset(sorgenti, nome):
    """I processi paralleli (execution.jobs) del preset di prova nome, anche
    da quelli che eredita; 1 se nessuno li dice."""
    preset = {voce["name"]: voce for voce in json.loads(
        (sorgenti / "CMakePresets.json").read_text())["testPresets"]}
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


def tempi_di(rapporto, stato_ctest):
    """Secondi ed esito di ogni prova, dal rapporto JUnit di ctest."""
    tempi = {}
    try:
        for caso in ElementTree.parse(rapporto).getroot().iter("testcase"):
            tempi[caso.get("name")] = (float(caso.get("time")), caso.get("status") == "run"
                                       and caso.find("failure") is None)
    except FileNotFoundError:
        raise Guasto(f"{rapporto}: non c'e': ctest e' finito con lo stato {stato_ctest} "
                     "senza scriverlo") from None
    except (OSError, ElementTree.ParseError, TypeError, ValueError) as errore:
        raise Guasto(f"{rapporto}: rapporto di ctest guasto o tagliato "
                     f"(stato di ctest {stato_ctest}): {errore}") from None
    return tempi


def leggi_misure(cartella):
    """Le misure di ogni prova: ospiti, esecuzioni e fasi di Wine."""
    misure = collections.defaultdict(lambda: ([], [], []))
    for file in sorted(cartella.iterdir()):
        try:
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
        except KeyError as errore:
            raise Guasto(f"{file}: misura guasta: manca {errore}") from None
        except (OSError, ValueError, IndexError, TypeError) as errore:
            raise Guasto(f"{file}: misura guasta o tagliata: {errore}") from None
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
    argomenti.add_argument("--prima")
    argomenti.add_argument("--tieni", action="store_true")
    argomenti.add_argument("--attesa-rimasti", type=float)
    argomenti.add_argument("-D", dest="variabili", action="append", default=[])
    scelte = argomenti.parse_args()

    segnali = Segnali()
    for segnale in SEGNALI:
        signal.signal(segnale, segnali)
    (SORGENTI / "build").mkdir(exist_ok=True)
    cartella = pathlib.Path(tempfile.mkdtemp(dir=SORGENTI / "build", prefix="costo-ospite-"))
    # Aperta come una copia di lavoro: alcune prove eseguono i suoi script
    # come un altro utente (nobody), che in una cartella 0700 non entra.
    cartella.chmod(0o755)
    try:
        corse = []
        if scelte.prima:
            sorgenti = cartella / "sorgenti-prima"
            sorgenti.mkdir()
            archivio = subprocess.run(["git", "-C", SORGENTI, "archive", scelte.prima],
                                      check=True, capture_output=True).stdout
            esegui(segnali, "tar", "-x", "-C", sorgenti, input=archivio)
            corse.append((scelte.prima, sorgenti))
        corse.append((commit_di(SORGENTI), SORGENTI))
        totali = []
        for numero, (nome, sorgenti) in enumerate(corse):
            totali.append(misura(sorgenti, cartella / f"build-{numero}", nome, scelte, segnali))
        if len(totali) == 2:
            print(f"\n{corse[1][0]} rispetto a {corse[0][0]}: "
                  f"{totali[1]:.1f} s / {totali[0]:.1f} s = {totali[1] / totali[0]:.2f}")
        return 0
    except (subprocess.CalledProcessError, Guasto) as errore:
        sys.exit(f"costo_ospite: {errore}")
    except Interrotto as errore:
        print(f"costo_ospite: fermato da {errore}", file=sys.stderr)
        return 128 + errore.segnale
    finally:
        # Un altro segnale, ora, non interrompe la pulizia.
        segnali.inoltra = True
        if not scelte.tieni:
            shutil.rmtree(cartella)
        else:
            print(f"le build restano in {cartella}", file=sys.stderr)


def commit_di(sorgenti):
    """Il commit delle sorgenti, con + se sono cambiate."""
    esito = subprocess.run(["git", "-C", sorgenti, "describe", "--always", "--dirty=+"],
                           capture_output=True, text=True, check=False)
    return esito.stdout.strip() or "queste sorgenti"


def ctest_fino_alla_fine(argv, ambiente, segnali, attesa):
    """ctest in un gruppo di processi suo.  Un segnale qui arriva a tutto il
    gruppo, cioe' anche a ogni cliente dell'ospite, che ferma il suo; uno
    arrivato mentre ctest partiva gli arriva appena partito.  Questo
    processo adotta ogni processo che ctest e le prove lasciano
    (PR_SET_CHILD_SUBREAPER), anche in un altro gruppo: finito ctest, chi
    resta riceve SIGTERM, e ha attesa secondi per finire (un cliente
    ferma il suo ospite; qemu muore con il suo cliente), poi SIGKILL.  Poi,
    se era arrivato un segnale, si esce con quello.  Restituisce lo stato
    di ctest."""
    ctypes.CDLL(None, use_errno=True).prctl(36, 1)  # PR_SET_CHILD_SUBREAPER
    segnali.inoltra = True
    processo = subprocess.Popen(argv, env=ambiente, stdout=sys.stderr, process_group=0)
    segnali.gruppo = processo.pid
    if segnali.ricevuti:
        segnali(segnali.ricevuti.pop(), None)
    processo.wait()
    segnali.gruppo = None
    # Anche chi arriva dopo, adottato quando finisce il suo genitore.  Sono
    # figli di questo processo, non ancora raccolti: il loro numero non e'
    # di altri.
    scadenza = time.monotonic() + attesa
    fermati = set()
    uccisi = False
    while rimasti := set(comune.figli_di(os.getpid())):
        for figlio in rimasti - fermati:
            with contextlib.suppress(ProcessLookupError):
                os.kill(figlio, signal.SIGTERM)
        fermati |= rimasti
        if time.monotonic() >= scadenza:
            if not uccisi:
                print(f"costo_ospite: ancora accesi {attesa:g} s dopo ctest, uccisi con SIGKILL: "
                      + ", ".join(f"{figlio} ({comando_di(figlio)})" for figlio in sorted(rimasti)),
                      file=sys.stderr, flush=True)
                uccisi = True
            for figlio in rimasti:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(figlio, signal.SIGKILL)
        with contextlib.suppress(ChildProcessError):
            if os.waitpid(-1, os.WNOHANG) == (0, 0):
                time.sleep(0.1)
    segnali.inoltra = False
    if segnali.ricevuti:
        raise Interrotto(segnali.ricevuti[0])
    return processo.returncode


def comando_di(pid):
    with contextlib.suppress(OSError):
        return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(
            b"\0", b" ").decode(errors="replace").strip()
    return "?"


def lentezza_di(build):
    """La lentezza della build, per cui moltiplica il fattore che da' a
    ospite.py: ORDINA_LENTEZZA, o ORDINA_FATTORE_ATTESE in quella di un
    commit di prima."""
    with contextlib.suppress(FileNotFoundError):
        for riga in (build / "CMakeCache.txt").read_text(errors="replace").splitlines():
            nome, _, valore = riga.partition("=")
            if (nome.split(":")[0] in ("ORDINA_LENTEZZA", "ORDINA_FATTORE_ATTESE")
                    and valore.isdigit()):
                return int(valore)
    return 1


def variabili_per(sorgenti, variabili):
    """Le variabili -D per le sorgenti: in quelle di prima di ORDINA_LENTEZZA
    la lentezza si chiamava ORDINA_FATTORE_ATTESE."""
    attese = sorgenti / "cmake/moduli/attese.cmake"
    if attese.exists() and "ORDINA_LENTEZZA" in attese.read_text(errors="replace"):
        return variabili
    return [re.sub(r"^ORDINA_LENTEZZA(?=[:=])", "ORDINA_FATTORE_ATTESE", variabile)
            for variabile in variabili]


def misura(sorgenti, build, nome, scelte, segnali):
    """Costruisce e prova le sorgenti in build, ne stampa la tabella e
    restituisce il tempo di tutte le prove."""
    esegui(segnali, "cmake", "--preset", scelte.preset, "-B", build,
           *[f"-D{variabile}" for variabile in variabili_per(sorgenti, scelte.variabili)],
           cwd=sorgenti)
    esegui(segnali, "cmake", "--build", build)
    prove = prove_di(build)
    if PRIMA not in prove:
        sys.exit(f"{nome}, {scelte.preset}: nessuna prova {PRIMA}: le prove non girano "
                 f"nell'ospite ({build}/prove_saltate.txt dice perche')")
    processi = processi_del_preset(sorgenti, scelte.preset)
    cartella = build / "misure"
    cartella.mkdir()
    inizio = time.monotonic()
    attesa = scelte.attesa_rimasti
    if attesa is None:
        attesa = Attese(FATTORE_OSPITE * lentezza_di(build)).fermata + MARGINE
    stato = ctest_fino_alla_fine(["ctest", "--test-dir", build, "--output-on-failure",
                                  "-j", str(processi), "--output-junit", build / "prove.xml"],
                                 dict(os.environ, ORDINA_MISURE=str(cartella)), segnali, attesa)
    totale = time.monotonic() - inizio
    tempi, misure = tempi_di(build / "prove.xml", stato), leggi_misure(cartella)

    carico = os.getloadavg()
    print(f"\n`{nome}`, misurato il {datetime.date.today().isoformat()}, preset "
          f"`{scelte.preset}`"
          f"{', ' + ' '.join(scelte.variabili) if scelte.variabili else ''}, "
          f"{processi} prove alla volta, {os.cpu_count()} core, {macchina()}"
          f"{velocita(misure)}; carico medio alla fine {carico[0]:.1f}.\n")
    print("| prova | s | ospiti | qemu fino all'agente | avvio di Wine | comando "
          "| arresto | cpu di qemu / tempo | esecuzioni nel comando |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|---|")
    for prova in prove:
        parete, riuscita = tempi.get(prova, (None, False))
        print(riga_prova(prova, parete, riuscita, *misure[prova]))
    print(f"| tutte, dall'inizio alla fine | {totale:.1f} | | | | | | | |", flush=True)
    fallite = [prova for prova in prove if not tempi.get(prova, (0, False))[1]]
    if fallite:
        sys.exit(f"{nome}: fallite o non eseguite: {', '.join(fallite)}")
    return totale


def velocita(misure):
    """Quanto va l'emulazione: la mediana di un'esecuzione di ordina.exe
    nell'ospite, da dialogo_tubi."""
    durate = [voce["secondi"] for prova, (_, esecuzioni, _) in misure.items()
              if prova.startswith("dialogo_tubi") for voce in esecuzioni]
    if not durate:
        return ""
    return f"; un'esecuzione di `ordina.exe` nell'ospite {statistics.median(durate):.2f} s"


def macchina():
    sonda = subprocess.run([sys.executable, SORGENTI / "esegui_windows/ospite/se_esegue_32_bit.py",
                            "-", "true"], capture_output=True, text=True, check=False)
    return ("esegue i programmi a 32 bit" if sonda.returncode == 0
            else "rifiuta i programmi a 32 bit")


if __name__ == "__main__":
    sys.exit(principale())

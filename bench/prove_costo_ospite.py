"""Prove di costo_ospite.py, qui accanto, con cmake e ctest finti sul PATH:
ctest esegue lo script di shell del caso, con il rapporto JUnit in
$RAPPORTO e la cartella delle misure in $ORDINA_MISURE, e scrive fine in
$PROVA_CARTELLA/ctest se arriva in fondo.  Un segnale arriva durante la
compilazione (cmake --build lo manda allo script), mentre la compilazione
nasce (subprocess.Popen lo manda allo script appena avviata, prima di
restituirla), mentre ctest parte (prima di avviarlo), o due: il secondo
mentre lo script dice di essersi fermato per il primo.  Ogni caso
controlla lo stato, l'ultima riga dello standard error, che non ci sia un
traceback e che non resti acceso nulla.

Uso: prove_costo_ospite.py [opzioni di unittest]
"""

import dataclasses
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

QUI = pathlib.Path(__file__).resolve().parent
SORGENTI = QUI.parent
sys.path.insert(0, str(SORGENTI / "tests"))
from libreria import comune  # noqa: E402
# Lo script gira da una copia di queste, nella cartella del caso: la sua
# build/ e' del caso, e nessuna cartella di un'altra misura si tocca.
DA_COPIARE = ("bench/costo_ospite.py", "tests/libreria", "esegui_windows/ospite",
              "CMakePresets.json")
# Quanto una prova aspetta lo script prima di dirlo bloccato: nessun caso
# ci arriva se lo script funziona.
TOLLERANZA = 30

CMAKE_FINTO = r"""#!/bin/sh
if [ "$1" = --preset ]; then
  mkdir -p "$4"
fi
# Un figlio della compilazione, che deve fermarsi con lei; tutti e due
# nella cartella della prova, dove lo script li avvia.  Nata la
# compilazione, il segnale lo manda lo script a se stesso: qui il figlio
# resta acceso anche se la compilazione finisce.
if [ "$1" = --build ]; then
  case $PROVA_SEGNALE in
  build|doppio) sleep 600 & kill -INT "$PPID"; wait ;;
  nascita) sleep 600 & ;;
  esac
fi
"""
CTEST_FINTO = r"""#!/bin/sh
case "$*" in
*--show-only*) echo '{"tests": [{"name": "ospite_avvio"}]}'; exit 0 ;;
esac
while [ "$1" != --output-junit ]; do shift; done
RAPPORTO=$2
eval "$PROVA_CTEST"
"""
# Lo script, con il segnale mandato dentro la chiamata che avvia ctest
# (prima che parta) o la compilazione (appena nata, prima che la chiamata
# ne torni il processo); o con un secondo segnale, SIGTERM, mentre dice
# di essersi fermato.
AVVIO = """
import os, runpy, signal, subprocess, sys
SEGNALE = os.environ["PROVA_SEGNALE"]
class Popen(subprocess.Popen):
    def __init__(self, argv, *altri, **opzioni):
        if SEGNALE == "partenza" and "--output-junit" in map(str, argv):
            os.kill(os.getpid(), signal.SIGINT)
        self.da_segnalare = SEGNALE == "nascita" and "--build" in map(str, argv)
        super().__init__(argv, *altri, **opzioni)
        if self.da_segnalare:
            os.killpg(self.pid, signal.SIGKILL)
            sys.exit("prova: Popen non chiama _execute_child: il segnale non e' partito")
    def _execute_child(self, *argomenti):
        super()._execute_child(*argomenti)
        if self.da_segnalare:
            self.da_segnalare = False
            os.kill(os.getpid(), signal.SIGINT)
class Errori:
    def __init__(self, vero):
        self.vero = vero
    def write(self, testo):
        if SEGNALE == "doppio" and "fermato da" in testo:
            os.kill(os.getpid(), signal.SIGTERM)
        return self.vero.write(testo)
    def __getattr__(self, nome):
        return getattr(self.vero, nome)
subprocess.Popen = Popen
sys.stderr = Errori(sys.stderr)
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

RAPPORTO = ("""printf '<?xml version="1.0"?><testsuite><testcase name="ospite_avvio" """
            """status="run" time="1.5"/></testsuite>' >"$RAPPORTO";""")
FINE = """echo fine >>"$PROVA_CARTELLA/ctest";"""


@dataclasses.dataclass
class Caso:
    nome: str
    ctest: str  # lo script di sh di ctest finto
    esito: int
    ultima_riga: str  # un'espressione regolare per l'ultima riga dello standard error
    segnale: str = ""  # "", "build", "nascita" (della build), "partenza" (di ctest) o "doppio"
    argomenti: tuple = ()
    ctest_finito: bool = True  # se ctest finto arriva in fondo


CASI = [
    Caso("riuscito", f"{RAPPORTO} {FINE}", 0, r"\+ cmake --build "),
    Caso("ctest_morto_senza_rapporto", f"{FINE} exit 8", 1,
         r"^costo_ospite: \S+/prove\.xml: non c'e': ctest e' finito con lo stato 8 senza scriverlo$"),
    Caso("rapporto_tagliato", f"""printf '<testsuite><testcase name="osp' >"$RAPPORTO"; {FINE}""",
         1, r"^costo_ospite: \S+/prove\.xml: rapporto di ctest guasto o tagliato \(stato di ctest 0\): "),
    Caso("misura_tagliata",
         f"""{RAPPORTO} printf '{{"prova": "ospite_avvio", "ti' >"$ORDINA_MISURE/ospite-1.json"; {FINE}""",
         1, r"^costo_ospite: \S+/misure/ospite-1\.json: misura guasta o tagliata: "),
    Caso("misura_di_wine_tagliata",
         f"""{RAPPORTO} printf 'prova ospite_avvio\\navvio_wine 1.0\\n' >"$ORDINA_MISURE/wine-1"; {FINE}""",
         1, r"^costo_ospite: \S+/misure/wine-1: misura guasta o tagliata: "),
    Caso("misura_senza_prova",
         f"""{RAPPORTO} printf '{{"tipo": "ospite"}}' >"$ORDINA_MISURE/ospite-1.json"; {FINE}""",
         1, r"^costo_ospite: \S+/misure/ospite-1\.json: misura guasta: manca 'prova'$"),
    # Un processo che le prove lasciano, in una sessione sua e sordo a
    # SIGTERM: ucciso dopo l'attesa, e detto.
    Caso("figlio_sordo",
         f"""{RAPPORTO} setsid sh -c 'trap "" TERM; touch "$PROVA_CARTELLA/sordo"; sleep 600' """
         """</dev/null >/dev/null 2>&1 & """
         f"""until [ -e "$PROVA_CARTELLA/sordo" ]; do sleep 0.05; done; {FINE}""",
         0, r"^costo_ospite: ancora accesi 1 s dopo ctest, uccisi con SIGKILL: [0-9]+ \(.*sleep 600",
         argomenti=("--attesa-rimasti", "1")),
    Caso("segnale_nella_build", FINE, 130, r"^costo_ospite: fermato da SIGINT$",
         segnale="build", ctest_finito=False),
    Caso("segnale_mentre_la_build_nasce", FINE, 130, r"^costo_ospite: fermato da SIGINT$",
         segnale="nascita", ctest_finito=False),
    Caso("secondo_segnale_mentre_si_ferma", FINE, 130, r"^costo_ospite: fermato da SIGINT$",
         segnale="doppio", ctest_finito=False),
    Caso("segnale_mentre_ctest_parte", f"trap 'exit 130' INT; sleep 3 & wait; {FINE}", 130,
         r"^costo_ospite: fermato da SIGINT$", segnale="partenza", ctest_finito=False),
]


class CostoOspite(unittest.TestCase):

    def esegui(self, caso):
        cartella = pathlib.Path(tempfile.mkdtemp(prefix="prove-costo-ospite-")).resolve()
        self.addCleanup(shutil.rmtree, cartella)
        bin_finti = cartella / "bin"
        bin_finti.mkdir()
        for nome, testo in (("cmake", CMAKE_FINTO), ("ctest", CTEST_FINTO)):
            (bin_finti / nome).write_text(testo)
            (bin_finti / nome).chmod(0o755)
        ambiente = dict(os.environ, PATH=f"{bin_finti}:{os.environ['PATH']}",
                        PROVA_CTEST=caso.ctest, PROVA_CARTELLA=str(cartella),
                        PROVA_SEGNALE=caso.segnale)
        for percorso in DA_COPIARE:
            copia = cartella / "sorgenti" / percorso
            copia.parent.mkdir(parents=True, exist_ok=True)
            if (SORGENTI / percorso).is_dir():
                shutil.copytree(SORGENTI / percorso, copia,
                                ignore=shutil.ignore_patterns("__pycache__"))
            else:
                shutil.copy(SORGENTI / percorso, copia)
        script = cartella / "sorgenti/bench/costo_ospite.py"
        with open(cartella / "uscita", "wb") as uscita, open(cartella / "errori", "wb") as errori:
            processo = subprocess.Popen(
                [sys.executable, "-c", AVVIO, script, *caso.argomenti], cwd=cartella,
                env=ambiente, stdin=subprocess.DEVNULL, stdout=uscita, stderr=errori)
        self.addCleanup(comune.uccidi_accesi_in, cartella)
        self.addCleanup(lambda: processo.poll() is None and processo.kill())
        try:
            processo.wait(timeout=TOLLERANZA)
        except subprocess.TimeoutExpired:
            self.fail(f"costo_ospite.py non e' finito in {TOLLERANZA} s; standard error:\n"
                      + (cartella / "errori").read_text(errors="replace"))
        rimasti = comune.accesi_in(cartella)
        errori = (cartella / "errori").read_text(errors="replace")
        ctest = (cartella / "ctest").read_text() if (cartella / "ctest").exists() else ""
        return processo.returncode, errori, rimasti, ctest

    def test_casi(self):
        for caso in CASI:
            with self.subTest(caso.nome):
                esito, errori, rimasti, ctest = self.esegui(caso)
                self.assertNotIn("Traceback", errori)
                self.assertEqual(rimasti, {}, f"rimasti accesi; standard error:\n{errori}")
                self.assertEqual(esito, caso.esito, errori)
                righe = errori.splitlines()
                self.assertRegex(righe[-1] if righe else "", caso.ultima_riga)
                self.assertEqual(ctest, "fine\n" if caso.ctest_finito else "", errori)



class Lentezza(unittest.TestCase):
    """L'attesa dei rimasti segue la lentezza scritta nella cache della
    build: con il nome di ora, o con quello di un commit di prima."""

    def test_lentezza_dalla_cache(self):
        sys.path.insert(0, str(QUI))
        import costo_ospite  # pylint: disable=import-outside-toplevel
        cartella = pathlib.Path(tempfile.mkdtemp(prefix="prove-costo-ospite-"))
        self.addCleanup(shutil.rmtree, cartella)
        for nome, cache, lentezza in (("ora", "ORDINA_LENTEZZA:STRING=3", 3),
                                      ("prima", "ORDINA_FATTORE_ATTESE:STRING=4", 4),
                                      ("senza", "CMAKE_BUILD_TYPE:STRING=Debug", 1),
                                      ("non_configurata", None, 1)):
            with self.subTest(nome):
                build = cartella / nome
                build.mkdir()
                if cache is not None:
                    (build / "CMakeCache.txt").write_text(f"# cache\n{cache}\n")
                self.assertEqual(costo_ospite.lentezza_di(build), lentezza)

    def test_la_lentezza_con_il_nome_delle_sorgenti(self):
        """A sorgenti di prima di ORDINA_LENTEZZA arriva con il nome di
        allora; le altre variabili restano come sono."""
        sys.path.insert(0, str(QUI))
        import costo_ospite  # pylint: disable=import-outside-toplevel
        cartella = pathlib.Path(tempfile.mkdtemp(prefix="prove-costo-ospite-"))
        self.addCleanup(shutil.rmtree, cartella)
        variabili = ["ORDINA_LENTEZZA=3", "ORDINA_LENTEZZA:STRING=4", "ORDINA_LENTEZZA_X=5",
                     "CMAKE_BUILD_TYPE=Debug"]
        for nome, attese, attese_ora in (
                ("ora", "set(ORDINA_LENTEZZA 1 CACHE STRING \"\")", True),
                ("prima", "set(ORDINA_FATTORE_ATTESE 1 CACHE STRING \"\")", False),
                ("senza_attese", None, False)):
            with self.subTest(nome):
                sorgenti = cartella / nome
                (sorgenti / "cmake/moduli").mkdir(parents=True)
                if attese is not None:
                    (sorgenti / "cmake/moduli/attese.cmake").write_text(attese + "\n")
                date = costo_ospite.variabili_per(sorgenti, variabili)
                self.assertEqual(date, variabili if attese_ora else [
                    "ORDINA_FATTORE_ATTESE=3", "ORDINA_FATTORE_ATTESE:STRING=4",
                    "ORDINA_LENTEZZA_X=5", "CMAKE_BUILD_TYPE=Debug"])


if __name__ == "__main__":
    unittest.main()

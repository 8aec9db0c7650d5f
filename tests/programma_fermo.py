"""Un programma che non finisce fa fallire presto le prove che lo eseguono,
e ognuna dice quale comando aspettava e quanto.  Ogni prova che esegue il
programma gira qui con al suo posto un programma finto che non finisce, e
con un fattore delle attese piccolo (ORDINA_FATTORE_ATTESE, vedi
libreria/comune.py): deve fallire alla prima attesa scaduta, senza
aspettare gli altri casi, nominare il programma finto e non lasciarlo
acceso; lo stesso libreria/entro.py, con cui ctest esegue GoogleTest sotto
un emulatore, che si ferma anche con ^C o SIGTERM e rifiuta con una riga un
comando che non c'e'.  Un programma che si ferma solo su alcuni ingressi
ferma dialogo_tubi entro circa un'attesa, anche con esecuzioni gia'
partite.  Un fattore che non e' un numero maggiore di zero ferma le prove
prima che partano.

Uso: programma_fermo.py SORGENTI
"""

import concurrent.futures
import dataclasses
import importlib.util
import io
import itertools
import os
import pathlib
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock

import dialogo_tubi
from libreria import comune

# Quanto puo' durare a riposo ognuna delle prove eseguite qui, con il loro
# fattore piccolo: poche attese scadute ciascuna.
ATTESA_MASSIMA = 60

# Scrive il suo pid accanto a se' e aspetta finche' c'e' la sua cartella:
# se una prova lo lascia acceso, finisce con questa prova.  Una shell, che
# parte anche con lo standard input su una cartella.
FERMO = """#!/bin/sh
cartella=${0%/*}
echo $$ >> "$cartella/pid"
while [ -d "$cartella" ]; do
  sleep 0.2
done
"""

# Come FERMO, ma solo su alcuni ingressi: quello scritto nel file
# "ingresso" accanto a se' e ogni esecuzione che parte dopo che c'e' il file
# "tardi"; scrive anche in "fermi" il suo pid.  Le altre esecuzioni finiscono
# quando c'e' "tardi", senza scrivere nulla: chi le esegue ne avvia
# un'altra subito dopo, comunque corta sia la tabella e veloce la macchina.
FERMO_A_VOLTE = """#!/bin/sh
cartella=${0%/*}
echo $$ >> "$cartella/pid"
ingresso=$(cat)
if [ "$ingresso" = "$(cat "$cartella/ingresso")" ] || [ -e "$cartella/tardi" ]; then
  echo $$ >> "$cartella/fermi"
  while [ -d "$cartella" ]; do
    sleep 0.2
  done
fi
while [ ! -e "$cartella/tardi" ] && [ -d "$cartella" ]; do
  sleep 0.05
done
"""


@dataclasses.dataclass(frozen=True)
class Prova:
    """Una prova che esegue il programma, con al suo posto quello finto."""
    file: str
    # Ogni attesa del programma scade in una frazione di secondo, ma non
    # cosi' presto da far scadere anche l'avvio di dash in terminale.py.
    fattore: float
    # Quante volte la prova vuole il programma (pausa_windows.py anche per
    # i suoi due aiuti e per l'emulatore).
    volte: int = 1
    # I documenti da eseguire, dai sorgenti (esempi.py), prima di "--".
    documenti: tuple = ()
    # Che cosa nomina l'attesa scaduta, se non il programma finto: in
    # esempi.py il comando del documento, che lo trova nel PATH.
    nomina: str = ""

    def argomenti(self, fermo, sorgenti):
        documenti = [sorgenti / documento for documento in self.documenti]
        return documenti + ["--"] * bool(documenti) + [fermo] * self.volte


PROVE = [
    Prova("dialogo_tubi.py", 0.001),
    Prova("pausa_windows.py", 0.005, volte=4),
    Prova("console_wine.py", 0.005),
    Prova("terminale.py", 0.01),
    Prova("lettore_chiuso.py", 0.02),
    Prova("esempi.py", 0.015,
          documenti=("README.md", "doc/SVILUPPO.md", "doc/ordina.1.in"),
          nomina="| ordina': non e' finito"),
]

ENTRO = [sys.executable, pathlib.Path(__file__).parent / "libreria/entro.py"]


# Nome -> argomenti che entro.py non esegue, e che cosa dice la sua sola riga.
RIFIUTI = [
    ("un comando che non c'e'", ["60", "/non/c/e"], "/non/c/e"),
    ("senza comando", ["60"], "Uso: entro.py SECONDI COMANDO..."),
    ("secondi in lettere", ["sessanta", "true"], "Uso: entro.py"),
    ("secondi zero", ["0", "true"], "Uso: entro.py"),
    ("secondi negativi", ["-1", "true"], "Uso: entro.py"),
]

# Segnale che ferma entro.py -> se va al suo gruppo di processi, come ^C da
# un terminale, o a lui solo.
SEGNALI = [(signal.SIGTERM, False), (signal.SIGINT, True), (signal.SIGINT, False),
           (signal.SIGHUP, True)]

# Valori del fattore che fermano la prova prima che parta.
FATTORI_SBAGLIATI = ["", "zero", "0", "-1", "nan", "inf", "1,5"]

# Un errore o un fallimento nel resoconto di unittest.
SEPARATORE = re.compile(r"^={70}$", re.MULTILINE)


def ancora_accesi(fermo):
    """I processi del programma finto che sono ancora vivi: quelli che ha
    scritto lui, se la loro riga di comando lo nomina ancora."""
    pid = fermo.parent / "pid"
    accesi = []
    for riga in pid.read_text().split() if pid.exists() else []:
        try:
            comando = pathlib.Path(f"/proc/{riga}/cmdline").read_bytes()
            stato = comune.campi_di_stat(riga)[0]
        except (OSError, IndexError):
            continue
        if os.fsencode(fermo) in comando.split(b"\0") and stato != "Z":
            accesi.append(int(riga))
    return accesi


class ProgrammaFermo(unittest.TestCase):
    sorgenti = None

    def prepara(self, testo=FERMO):
        cartella = tempfile.TemporaryDirectory()
        self.addCleanup(cartella.cleanup)
        fermo = pathlib.Path(cartella.name) / "fermo"
        fermo.write_text(testo)
        fermo.chmod(0o755)
        return fermo

    def esegui(self, comando, fattore, fermo):
        return comune.esegui(
            [str(parte) for parte in comando], ATTESA_MASSIMA, cwd=fermo.parent,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, start_new_session=True,
            env=dict(os.environ, **{comune.NOME_FATTORE: str(fattore)}))

    def esegui_prova(self, file, argomenti, fattore, fermo):
        comando = [sys.executable, pathlib.Path(__file__).parent / file, *argomenti]
        return self.esegui(comando, fattore, fermo)

    def controlla_spenti(self, fermo, chi):
        accesi = ancora_accesi(fermo)
        for pid in accesi:
            os.kill(pid, 9)
        self.assertEqual(accesi, [], f"{chi} ha lasciato acceso il programma finto")

    def test_le_prove_falliscono_per_le_attese_scadute(self):
        sorgenti = pathlib.Path(self.sorgenti).resolve()
        fermi = [self.prepara() for _ in PROVE]
        # Tutte insieme: aspettano quasi sempre.
        with concurrent.futures.ThreadPoolExecutor(len(PROVE)) as esecutore:
            esiti = [esecutore.submit(self.esegui_prova, prova.file,
                                      prova.argomenti(fermo, sorgenti), prova.fattore, fermo)
                     for prova, fermo in zip(PROVE, fermi)]
        for prova, fermo, esito in zip(PROVE, fermi, esiti):
            with self.subTest(prova.file):
                if prova.file == "console_wine.py" and not importlib.util.find_spec("pyte"):
                    self.skipTest("manca pyte (python3-pyte)")
                uscita = esito.result().stdout.decode()
                self.controlla_spenti(fermo, prova.file)
                self.assertEqual(esito.result().returncode, 1, uscita)
                guasti = [blocco for blocco in SEPARATORE.split(uscita)[1:]
                          if re.match(r"\n(FAIL|ERROR): ", blocco)]
                self.assertEqual(len(guasti), 1, "non una sola attesa scaduta:\n" + uscita)
                self.assertIn("; attesa scaduta dopo ", guasti[0])
                self.assertIn(f"x {comune.NOME_FATTORE}={prova.fattore:g})", guasti[0])
                self.assertIn(prova.nomina or str(fermo), guasti[0])

    def tabella_di_dialogo_tubi(self, fermo, fattore):
        """La tabella di dialogo_tubi, da sola, con il programma finto e
        due esecuzioni alla volta, come su due processori."""
        dialogo_tubi.DialogoSuPipe.comando = [str(fermo)]
        self.addCleanup(setattr, dialogo_tubi.DialogoSuPipe, "comando", [])
        prova = dialogo_tubi.DialogoSuPipe(dialogo_tubi.DialogoSuPipe.TABELLA)
        with unittest.mock.patch.dict(os.environ, {comune.NOME_FATTORE: str(fattore)}), \
                unittest.mock.patch("os.cpu_count", return_value=2):
            risultato = unittest.TextTestRunner(
                stream=io.StringIO(), resultclass=comune.Risultato).run(prova)
        self.controlla_spenti(fermo, "dialogo_tubi")
        self.assertEqual(len(risultato.errors), 0, risultato.errors)
        self.assertEqual(len(risultato.failures), 1, risultato.failures)
        self.assertIn("; attesa scaduta dopo ", risultato.failures[0][1])
        self.assertIn(str(fermo), risultato.failures[0][1])
        return risultato

    def test_dopo_l_attesa_scaduta_nessuna_esecuzione_parte(self):
        """Partono solo le esecuzioni dei primi posti dell'insieme, che
        scadono insieme; nessuna parte dopo."""
        fermo = self.prepara()
        self.tabella_di_dialogo_tubi(fermo, 0.005)
        partiti = (fermo.parent / "pid").read_text().split()
        self.assertLessEqual(len(partiti), 2, "esecuzioni partite dopo l'attesa scaduta")

    def test_un_programma_fermo_su_alcuni_ingressi_ferma_la_prova_entro_un_attesa(self):
        """Fermo sul primo caso e su ogni esecuzione che parte dopo 0,6
        attese (le altre durano fino a li'): quella, gia' partita quando
        scade la prima attesa, si ferma con lei, e la prova finisce entro
        circa un'attesa, non 1,6."""
        fermo = self.prepara(FERMO_A_VOLTE)
        (fermo.parent / "ingresso").write_text(dialogo_tubi.CASI[0][1])
        # L'esecuzione tardiva deve arrivare a dirsi ferma prima che scada
        # la prima attesa: 0,4 attese, 2,4 s, anche con la macchina carica.
        fattore = 0.1
        attesa = dialogo_tubi.ATTESA_MASSIMA * fattore
        tardi = threading.Timer(0.6 * attesa, (fermo.parent / "tardi").touch)
        self.addCleanup(tardi.join)
        self.addCleanup(tardi.cancel)
        inizio = time.monotonic()
        tardi.start()
        self.tabella_di_dialogo_tubi(fermo, fattore)
        durata = time.monotonic() - inizio
        fermi = (fermo.parent / "fermi").read_text().split()
        partiti = (fermo.parent / "pid").read_text().split()
        # Fermi il primo caso e la terza esecuzione, partita dopo 0,6 attese:
        # non una delle prime due, ferma anche lei perche' in ritardo.
        self.assertEqual(len(partiti), 3, f"partite {len(partiti)} esecuzioni, non 3")
        self.assertEqual(len(fermi), 2, "non un'esecuzione fermata gia' partita, oltre "
                         "la prima")
        self.assertIn(partiti[2], fermi, "la terza esecuzione non e' quella tardiva")
        # Non una misura: l'esecuzione tardiva, partita dopo 0,6 attese,
        # scadrebbe da se' solo a 1,6 attese; la prova finisce prima solo
        # se la ferma la prima attesa scaduta.
        self.assertLess(durata, 1.6 * attesa, f"la prova e' durata {durata:.1f} s, "
                        f"con un'attesa di {attesa:g} s: l'esecuzione tardiva e' "
                        "scaduta da se'")

    def test_entro_ferma_il_comando_e_lo_dice(self):
        fermo = self.prepara()
        esito = self.esegui([*ENTRO, "60", fermo, "un argomento"], 0.001, fermo)
        self.controlla_spenti(fermo, "entro.py")
        self.assertEqual(esito.returncode, 1)
        self.assertEqual(esito.stdout.decode(),
                         f"{shlex.join([str(fermo), 'un argomento'])}: non e' finito; attesa scaduta dopo "
                         f"0.06 s (60 s a riposo x {comune.NOME_FATTORE}=0.001)\n")

    def test_entro_rifiuta_con_una_riga(self):
        for nome, argomenti, riga in RIFIUTI:
            with self.subTest(nome):
                fermo = self.prepara()
                esito = self.esegui([*ENTRO, *argomenti], 1, fermo)
                uscita = esito.stdout.decode()
                self.assertNotEqual(esito.returncode, 0, uscita)
                self.assertEqual(len(uscita.splitlines()), 1, uscita)
                self.assertIn(riga, uscita)

    def test_entro_si_ferma_con_il_comando(self):
        """Un segnale a entro.py, o al suo gruppo come ^C, ferma anche il
        comando: entro.py finisce con il segnale nello stato, senza dire
        nulla, e dopo non resta nulla acceso."""
        for segnale, al_gruppo in SEGNALI:
            with self.subTest(segnale.name, al_gruppo=al_gruppo):
                fermo = self.prepara()
                processo = subprocess.Popen(
                    [*ENTRO, "60", fermo], cwd=fermo.parent, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                    start_new_session=True)
                self.addCleanup(processo.stdout.close)
                self.addCleanup(processo.kill)
                pid = fermo.parent / "pid"
                scadenza = time.monotonic() + comune.attesa(10)
                while not pid.exists():
                    if processo.poll() is not None:
                        self.fail(f"entro.py e' finito con {processo.returncode}: "
                                  f"{processo.stdout.read()!r}")
                    if time.monotonic() > scadenza:
                        raise comune.scaduta(processo.args, "il programma finto non "
                                             "e' partito", 10)
                    time.sleep(0.01)
                (os.killpg if al_gruppo else os.kill)(processo.pid, segnale)
                stato = comune.attendi_processo(processo, 10)
                self.controlla_spenti(fermo, "entro.py")
                self.assertEqual(processo.stdout.read().decode(), "")
                self.assertEqual(stato, 128 + segnale)

    def test_un_fattore_sbagliato_ferma_la_prova_subito(self):
        """Anche entro.py, con la stessa riga."""
        for valore, chi in itertools.product(FATTORI_SBAGLIATI, ("dialogo_tubi", "entro")):
            with self.subTest(repr(valore), chi=chi):
                fermo = self.prepara()
                if chi == "entro":
                    esito = self.esegui([*ENTRO, "60", fermo], valore, fermo)
                else:
                    esito = self.esegui_prova("dialogo_tubi.py", [fermo], valore, fermo)
                self.assertEqual(esito.returncode, 1)
                self.assertEqual(
                    esito.stdout.decode(),
                    f"{comune.NOME_FATTORE}={valore!r}: vuole un numero "
                    "maggiore di zero\n")
                self.assertFalse((fermo.parent / "pid").exists(),
                                 "il programma finto e' partito")

    def test_il_fattore_moltiplica_il_numero_a_riposo(self):
        for valore, attese in ((None, 7), ("1", 7), ("2.5", 17.5), ("0.02", 0.14)):
            with self.subTest(valore):
                ambiente = dict(os.environ)
                ambiente.pop(comune.NOME_FATTORE, None)
                if valore is not None:
                    ambiente[comune.NOME_FATTORE] = valore
                with unittest.mock.patch.dict(os.environ, ambiente, clear=True):
                    self.assertAlmostEqual(comune.attesa(7), attese)


if __name__ == "__main__":
    def imposta(argomenti):
        (ProgrammaFermo.sorgenti,) = argomenti
    comune.principale(imposta)

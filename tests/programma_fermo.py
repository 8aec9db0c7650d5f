"""Un programma che non finisce fa fallire presto le prove che lo eseguono,
e ognuna dice quale comando aspettava e quanto.  Ogni prova che esegue il
programma gira qui con al suo posto un programma finto che non finisce, e
con un fattore delle attese piccolo (ORDINA_FATTORE_ATTESE, vedi
libreria/comune.py): deve fallire alla prima attesa scaduta, senza
aspettare gli altri casi, nominare il programma finto e non lasciarlo
acceso; lo stesso libreria/entro.py, con cui ctest esegue GoogleTest sotto
un emulatore.  Un fattore che non e' un numero maggiore di zero ferma le
prove prima che partano.

Uso: programma_fermo.py SORGENTI
"""

import concurrent.futures
import importlib.util
import io
import os
import pathlib
import re
import subprocess
import sys
import tempfile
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

# Prova -> i suoi argomenti, dato il programma finto, il fattore (ogni
# attesa del programma scade in una frazione di secondo, ma non cosi'
# presto da far scadere anche l'avvio di dash in terminale.py) e che cosa
# nomina l'attesa scaduta: il programma finto o, in esempi.py, il comando
# del documento, che lo trova nel PATH.
PROVE = [
    ("dialogo_tubi.py", lambda fermo, sorgenti: [fermo], 0.001, str),
    ("pausa_windows.py", lambda fermo, sorgenti: [fermo] * 4, 0.005, str),
    ("console_wine.py", lambda fermo, sorgenti: [fermo], 0.005, str),
    ("terminale.py", lambda fermo, sorgenti: [fermo], 0.01, str),
    ("lettore_chiuso.py", lambda fermo, sorgenti: [fermo], 0.02, str),
    ("esempi.py", lambda fermo, sorgenti: [
        sorgenti / "README.md", sorgenti / "doc/SVILUPPO.md",
        sorgenti / "doc/ordina.1.in", "--", fermo], 0.015,
     lambda fermo: "| ordina': non e' finito"),
]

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

    def prepara(self):
        cartella = tempfile.TemporaryDirectory()
        self.addCleanup(cartella.cleanup)
        fermo = pathlib.Path(cartella.name) / "fermo"
        fermo.write_text(FERMO)
        fermo.chmod(0o755)
        return fermo

    def esegui(self, prova, argomenti, fattore, fermo):
        comando = [sys.executable, str(pathlib.Path(__file__).parent / prova)]
        comando += [str(argomento) for argomento in argomenti]
        return comune.esegui(
            comando, ATTESA_MASSIMA, cwd=fermo.parent,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, start_new_session=True,
            env=dict(os.environ, **{comune.NOME_FATTORE: str(fattore)}))

    def test_le_prove_falliscono_per_le_attese_scadute(self):
        righe = []
        for prova, argomenti, fattore, nomina in PROVE:
            fermo = self.prepara()
            righe.append((prova, fermo, fattore,
                          argomenti(fermo, pathlib.Path(self.sorgenti).resolve()),
                          nomina(fermo)))
        # Tutte insieme: aspettano quasi sempre.
        with concurrent.futures.ThreadPoolExecutor(len(righe)) as esecutore:
            esiti = [esecutore.submit(self.esegui, prova, argomenti, fattore, fermo)
                     for prova, fermo, fattore, argomenti, _ in righe]
        for (prova, fermo, fattore, _, nomina), esito in zip(righe, esiti):
            with self.subTest(prova):
                if prova == "console_wine.py" and not importlib.util.find_spec("pyte"):
                    self.skipTest("manca pyte (python3-pyte)")
                uscita = esito.result().stdout.decode()
                accesi = ancora_accesi(fermo)
                for pid in accesi:
                    os.kill(pid, 9)
                self.assertEqual(accesi, [], f"{prova} ha lasciato acceso il "
                                 "programma finto")
                self.assertEqual(esito.result().returncode, 1, uscita)
                guasti = [blocco for blocco in SEPARATORE.split(uscita)[1:]
                          if re.match(r"\n(FAIL|ERROR): ", blocco)]
                self.assertEqual(len(guasti), 1, "non una sola attesa scaduta:\n" + uscita)
                self.assertIn("; attesa scaduta dopo ", guasti[0])
                self.assertIn(f"x {comune.NOME_FATTORE}={fattore:g})", guasti[0])
                self.assertIn(nomina, guasti[0])

    def test_dopo_l_attesa_scaduta_nessuna_esecuzione_parte(self):
        """La tabella di dialogo_tubi, da sola, con il programma finto:
        partono solo le esecuzioni dei primi posti dell'insieme, che
        scadono insieme; nessuna parte dopo."""
        fermo = self.prepara()
        dialogo_tubi.DialogoSuPipe.comando = [str(fermo)]
        self.addCleanup(setattr, dialogo_tubi.DialogoSuPipe, "comando", [])
        prova = dialogo_tubi.DialogoSuPipe(dialogo_tubi.DialogoSuPipe.TABELLA)
        with unittest.mock.patch.dict(os.environ, {comune.NOME_FATTORE: "0.005"}):
            risultato = unittest.TextTestRunner(
                stream=io.StringIO(), resultclass=comune.Risultato).run(prova)
        for pid in ancora_accesi(fermo):
            os.kill(pid, 9)
        self.assertEqual(len(risultato.failures), 1, risultato.failures)
        self.assertIn("attesa scaduta", risultato.failures[0][1])
        partiti = (fermo.parent / "pid").read_text().split()
        self.assertLessEqual(len(partiti), os.cpu_count() or 1, "esecuzioni partite dopo "
                             "l'attesa scaduta")

    def test_entro_ferma_il_comando_e_lo_dice(self):
        fermo = self.prepara()
        esito = self.esegui("libreria/entro.py", ["60", fermo], 0.001, fermo)
        accesi = ancora_accesi(fermo)
        for pid in accesi:
            os.kill(pid, 9)
        self.assertEqual(accesi, [], "entro.py ha lasciato acceso il programma finto")
        self.assertEqual(esito.returncode, 1)
        self.assertEqual(esito.stdout.decode(),
                         f"{fermo}: non e' finito; attesa scaduta dopo 0.06 s "
                         f"(60 s a riposo x {comune.NOME_FATTORE}=0.001)\n")

    def test_un_fattore_sbagliato_ferma_la_prova_subito(self):
        for valore in FATTORI_SBAGLIATI:
            with self.subTest(repr(valore)):
                fermo = self.prepara()
                esito = self.esegui("dialogo_tubi.py", [fermo], valore, fermo)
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

"""Ogni esempio dei documenti si esegue, e quello che ne esce deve essere
proprio quello che il documento mostra.

Un esempio e' un blocco di codice (``` in Markdown, .EX/.EE nella pagina di
manuale) di uno di due tipi:
- una sessione su un terminale, che comincia con la prima richiesta: si
  esegue su uno pseudo-terminale, battendo ogni valore quando compare la sua
  richiesta, e si confronta lo schermo, avvisi compresi;
- comandi della shell, ciascuno su una riga che comincia con "$ ", seguiti
  da quanto scrivono (standard output ed error insieme): si eseguono con sh
  in una cartella temporanea, dove "ordina" e' il programma provato.
Una riga che sembra scritta dal programma fuori da un esempio eseguito fa
fallire la prova: un esempio non riconosciuto non passa per buono.

Uso: esempi.py DOCUMENTO... -- [EMULATORE ...] PROGRAMMA
"""

import os
import pathlib
import re
import shlex
import subprocess
import tempfile
import unittest

from libreria import comune

PRIMA_RICHIESTA = "inserisci la dimensione del vettore"
PAUSA = "Premere un tasto per continuare . . ."
RICHIESTA_VALORE = re.compile(r"^(inserisci elemento \d+  )(.*)$")
# Righe che il programma scrive: non possono stare fuori da un esempio.
DEL_PROGRAMMA = re.compile(r"^\s*(ordina: |inserisci |Elemento -?\d+  |"
                           r"Vettore ordinato|Premere un tasto)")
# Le sequenze di roff che gli esempi della pagina di manuale usano.
SEQUENZE_ROFF = [("\\-", "-"), ("\\(aq", "'"), ("\\&", ""), ("\\e", "\\")]


def blocchi(percorso):
    """Gli esempi di un documento: (riga da 1 del primo, righe), e le righe
    che stanno fuori dagli esempi, con il loro numero."""
    righe = pathlib.Path(percorso).read_text(encoding="utf-8-sig").splitlines()
    if percorso.endswith(".md"):
        apre = chiude = re.compile(r"^\s*```")
    elif re.search(r"\.\d(\.in)?$", percorso):
        apre, chiude = re.compile(r"^\.EX\b"), re.compile(r"^\.EE\b")
    else:
        apre = chiude = None
    trovati, fuori, blocco = [], [], None
    for numero, riga in enumerate(righe, 1):
        if blocco is None:
            if apre and apre.match(riga):
                blocco = (numero + 1, [])
            else:
                fuori.append((numero, riga))
        elif chiude.match(riga):
            trovati.append(blocco)
            blocco = None
        else:
            if not percorso.endswith(".md"):
                for sequenza, carattere in SEQUENZE_ROFF:
                    riga = riga.replace(sequenza, carattere)
            blocco[1].append(riga)
    return trovati, fuori


def tipo(righe):
    if righe and righe[0] == PRIMA_RICHIESTA:
        return "sessione"
    if righe and righe[0].startswith("$ "):
        return "comandi"
    return None


def schermo_normale(testo):
    return "\n".join(riga.rstrip() for riga in testo.split("\n")).rstrip("\n")


class EsempiDeiDocumenti(comune.Prova):
    documenti = []
    comando = []

    def setUp(self):
        self.cartella = tempfile.TemporaryDirectory()
        self.addCleanup(self.cartella.cleanup)
        # "ordina" nei comandi degli esempi e' il programma provato.
        involucro = pathlib.Path(self.cartella.name) / "ordina"
        involucro.write_text(f"#!/bin/sh\nexec {shlex.join(self.comando)} \"$@\"\n")
        involucro.chmod(0o755)

    def esempi(self):
        for documento in self.documenti:
            trovati, _ = blocchi(documento)
            for inizio, righe in trovati:
                if tipo(righe):
                    yield f"{documento}:{inizio}", tipo(righe), righe

    def test_le_sessioni_danno_lo_schermo_mostrato(self):
        for dove, genere, righe in self.esempi():
            if genere != "sessione":
                continue
            with self.subTest(dove):
                s = comune.Sessione(self.comando)
                self.addCleanup(s.chiudi)
                s.attendi_testo(PRIMA_RICHIESTA + "\r\n")
                s.scrivi(righe[1] + "\r")
                for riga in righe[2:]:
                    valore = RICHIESTA_VALORE.match(riga)
                    if valore:
                        s.attendi_testo(valore.group(1))
                        s.scrivi(valore.group(2) + "\r")
                s.attendi_testo(PAUSA + " ")
                s.attendi_modo_pausa()
                s.scrivi("x")
                self.assertEqual(s.attendi_fine(), 0)
                self.assertEqual(schermo_normale(s.schermo().replace("\r\n", "\n")),
                                 "\n".join(righe))

    def test_i_comandi_scrivono_quanto_mostrato(self):
        for dove, genere, righe in self.esempi():
            if genere != "comandi":
                continue
            with self.subTest(dove):
                script = "\n".join(riga[2:] for riga in righe
                                   if riga.startswith("$ "))
                attese = [riga for riga in righe if not riga.startswith("$ ")]
                esito = subprocess.run(
                    ["sh", "-c", script], cwd=self.cartella.name,
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT,
                    env=dict(os.environ, PATH=self.cartella.name + os.pathsep
                             + os.environ["PATH"]))
                self.assertEqual(schermo_normale(esito.stdout.decode()),
                                 "\n".join(attese))


class TestiDeiDocumenti(unittest.TestCase):
    """I controlli dei soli testi: non eseguono nulla che possa non
    finire, e i loro casi, uno per riga, non si annunciano (comune.Prova)."""
    documenti = []

    def test_nessuna_riga_del_programma_fuori_dagli_esempi(self):
        for documento in self.documenti:
            trovati, fuori = blocchi(documento)
            for inizio, righe in trovati:
                if tipo(righe) is None:
                    fuori += [(inizio + i, riga) for i, riga in enumerate(righe)]
            for numero, riga in fuori:
                with self.subTest(f"{documento}:{numero}"):
                    self.assertIsNone(DEL_PROGRAMMA.match(riga),
                                      f"riga del programma fuori da un "
                                      f"esempio eseguito: {riga!r}")

    def test_readme_chiede_i_pacchetti_della_tabella(self):
        """Un elenco solo: quello che README fa installare e' la prima riga
        della tabella di SVILUPPO.md, da cui installa .ci/run."""
        documenti = {pathlib.Path(d).name: pathlib.Path(d).read_text()
                     for d in self.documenti}
        readme = re.search(r"^sudo apt install (.*)$", documenti["README.md"],
                           re.MULTILINE)
        tabella = re.search(r"^\| ogni preset \| `(.*)` \|$",
                            documenti["SVILUPPO.md"], re.MULTILINE)
        self.assertIsNotNone(readme)
        self.assertIsNotNone(tabella)
        self.assertEqual(readme.group(1).split(), tabella.group(1).split())


if __name__ == "__main__":
    def imposta(argomenti):
        separatore = argomenti.index("--")
        EsempiDeiDocumenti.documenti = TestiDeiDocumenti.documenti = argomenti[:separatore]
        *emulatore, programma = argomenti[separatore + 1:]
        EsempiDeiDocumenti.comando = emulatore + [os.path.abspath(programma)]
    comune.principale(imposta)

"""Un elenco solo di pacchetti Debian: la tabella dei prerequisiti di
doc/SVILUPPO.md, da cui installa .ci/run.  Ogni altro posto che dice con
quale pacchetto si installa uno strumento (la configurazione, le
toolchain, le misure, README) deve nominarne uno della riga del
suo preset, e lo stesso strumento sempre con lo stesso pacchetto.

I posti si riconoscono dalle forme che il progetto usa: richiedi(VARIABILE
STRUMENTO PACCHETTO) e le altre chiamate di cmake/moduli/requisiti.cmake,
le coppie di liste di strumenti e prerequisiti, "STRUMENTO (pacchetto X)"
nei messaggi e, in README, la riga di linux-arm64.  Le variabili di CMake
si risolvono con i set() dello stesso file e delle toolchain che lo
includono; le funzioni che ricevono strumento e pacchetto non contano.

Uso: prerequisiti.py SORGENTI
"""

import pathlib
import re
import unittest

from libreria import comune

NOME = r"[a-z0-9][a-z0-9.+:-]*"
# Le forme, ciascuna con lo strumento e il pacchetto.
FORME = [
    re.compile(r"richiedi\(\S+ (\S+) (\S+)\)"),
    re.compile(r"richiedi_modulo_python\((\S+) (\S+)\)"),
    re.compile(r"manca\((\S+) (\S+)\)"),
    re.compile(rf"(\S+) \(pacchetto ({NOME})\)"),
    re.compile(rf"-D ALTRO=(\S+) -D PREREQUISITO_ALTRO=({NOME})"),
]
# Liste parallele: set(programmi_X ...) con set(prerequisiti_X ...), e
# set(nome_X ...) con set(prerequisito_X ...).
LISTE = re.compile(r"set\(programmi_(\w+) ([^)]*)\)\s*set\(prerequisiti_\1 ([^)]*)\)")
COPPIE = re.compile(r"set\(nome_(\w+) (\S+)\)\s*set\(prerequisito_\1 (\S+)\)")
SET = re.compile(r"^\s*set\((\w+) ([^\s)]+)\)", re.MULTILINE)


def risolvi(testo, variabili):
    for _ in range(5):
        testo = re.sub(r"\$\{(\w+)\}", lambda m: variabili.get(m[1], m[0]), testo)
    return testo


class Prerequisiti(unittest.TestCase):
    sorgenti = None

    @classmethod
    def setUpClass(cls):
        guida = (cls.sorgenti / "doc/SVILUPPO.md").read_text()
        sezione = guida.split("## Prerequisiti", 1)[1].split("\n## ", 1)[0]
        cls.righe = {per: set(pacchetti.split()) for per, pacchetti in
                     re.findall(r"^\| (.*?) \| `(.*)` \|$", sezione, re.MULTILINE)}
        cls.tutti = set().union(*cls.righe.values())

    def coppie(self):
        """(file, strumento, pacchetto) per ogni posto che li nomina."""
        toolchain = self.sorgenti / "cmake/toolchains"
        testi = []
        for percorso in sorted(self.sorgenti.glob("**/*")):
            if ("build" in percorso.relative_to(self.sorgenti).parts
                    or percorso.suffix not in (".cmake", ".txt", ".py", ".sh")
                    or percorso.name in ("prerequisiti.py", "requisiti_mancanti.cmake")):
                continue
            testo = percorso.read_text(errors="replace")
            # Una parte comune delle toolchain vale con le variabili di
            # ciascuna che la include.
            includenti = [t for t in toolchain.glob("*.cmake")
                          if f"/{percorso.name})" in t.read_text()]
            for includente in includenti or [percorso]:
                variabili = dict(SET.findall(includente.read_text() + testo))
                testi.append((percorso, risolvi(testo, variabili)))
        for percorso, testo in testi:
            for forma in FORME:
                for strumento, pacchetto in forma.findall(testo):
                    yield percorso, strumento.strip('"'), pacchetto
            for _, programmi, prerequisiti in LISTE.findall(testo):
                for coppia in zip(programmi.split(), prerequisiti.split()):
                    yield (percorso, *coppia)
            for _, programma, prerequisito in COPPIE.findall(testo):
                yield percorso, programma, prerequisito

    def test_ogni_pacchetto_nominato_e_nella_tabella(self):
        trovate = list(self.coppie())
        self.assertGreater(len({p for p, _, _ in trovate}), 5,
                           "le forme non trovano piu' i posti che nominano pacchetti")
        per_strumento = {}
        for percorso, strumento, pacchetto in trovate:
            if pacchetto.startswith("${"):
                continue
            with self.subTest(f"{percorso.name}: {strumento}"):
                self.assertNotIn("${", pacchetto)
                self.assertIn(pacchetto, self.tutti,
                              f"{percorso}: {strumento} (pacchetto {pacchetto}), "
                              "che la tabella non nomina")
            per_strumento.setdefault(strumento, set()).add(pacchetto)
        for strumento, pacchetti in per_strumento.items():
            with self.subTest(strumento):
                self.assertEqual(len(pacchetti), 1,
                                 f"{strumento} con pacchetti diversi: {pacchetti}")

    def test_readme_chiede_la_riga_di_linux_arm64(self):
        readme = (self.sorgenti / "README.md").read_text()
        trovati = re.search(r"servono anche\s+`(\S+)`\s+e\s+`(\S+)`", readme)
        self.assertIsNotNone(trovati, "README non dice piu' che cosa serve per arm64")
        self.assertEqual(set(trovati.groups()), self.righe["`linux-arm64`"])


if __name__ == "__main__":
    def imposta(argomenti):
        Prerequisiti.sorgenti, = map(pathlib.Path, argomenti)
    comune.principale(imposta)

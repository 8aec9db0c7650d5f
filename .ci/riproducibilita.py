"""Tre build dello stesso commit danno gli stessi file, bit per bit: il
programma e i pacchetti di ogni preset del rilascio, e l'ordina.exe di
windows-x64.  Le sorgenti arrivano per le tre strade di chi costruisce: un
clone; un altro clone raggiunto attraverso un collegamento simbolico,
costruito cambiando tutto cio' che chi costruisce puo' avere di diverso
(cartella, ora con faketime tre giorni dopo, fuso orario, lingua, date dei
file sorgente); un archivio di git archive, senza git.  Nessuna imposta
SOURCE_DATE_EPOCH: le date vengono dal commit.

Uso: riproducibilita.py [SORGENTI]    (predefinita la cartella del progetto)
"""

import contextlib
import difflib
import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

SORGENTI = pathlib.Path(__file__).resolve().parent.parent
TRE_GIORNI = 3 * 24 * 3600

# Chi costruisce: da dove prende le sorgenti, che cosa ha di diverso dagli
# altri.
COSTRUTTORI = [
    ("clone", "prima", [], {"TZ": "UTC0", "LC_ALL": "C"}),
    ("collegamento", "seconda/cartella-con-un-nome-piu-lungo",
     ["faketime", "-f", "+3d"], {"TZ": "KIR-14", "LC_ALL": "C.UTF-8"}),
    ("archivio", "terza", [], {"TZ": "UTC0", "LC_ALL": "C"}),
]


def preset_da_costruire(sorgenti):
    """Preset, e se se ne fanno i pacchetti: quelli del rilascio, i
    packagePresets di CMakePresets.json, e windows-x64 senza."""
    rilascio = json.loads((sorgenti / "CMakePresets.json").read_text())["packagePresets"]
    return [(preset["name"], True) for preset in rilascio] + [("windows-x64", False)]


def esegui(comando, **opzioni):
    esito = subprocess.run(comando, capture_output=True, text=True,
                           check=False, **opzioni)
    if esito.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, comando))}: stato "
                             f"{esito.returncode}\n{esito.stdout}{esito.stderr}")
    return esito.stdout


def ambiente_senza_epoca(**variabili):
    """L'ambiente di chi costruisce senza impostare nulla."""
    ambiente = {nome: valore for nome, valore in os.environ.items()
                if nome != "SOURCE_DATE_EPOCH"}
    ambiente.update(variabili)
    return ambiente


@contextlib.contextmanager
def con_umask(maschera):
    precedente = os.umask(maschera)
    try:
        yield
    finally:
        os.umask(precedente)


def costruisci(sorgenti, prefisso, variabili):
    """Le sorgenti si danno a CMake con il percorso ricevuto, collegamento
    compreso."""
    ambiente = ambiente_senza_epoca(**variabili)
    for preset, pacchetti in BUILD:
        passi = [["cmake", "-S", str(sorgenti), "--preset", preset,
                  "-D", "BUILD_TESTING=OFF"],
                 ["cmake", "--build", "--preset", preset]]
        if pacchetti:
            passi.append(["cpack", "--preset", preset])
        for passo in passi:
            esegui(prefisso + passo, cwd=sorgenti, env=ambiente)


def artefatti(sorgenti):
    build = sorgenti / "build"
    trovati = []
    for preset, pacchetti in BUILD:
        trovati += [build / preset / "ordina", build / preset / "ordina.exe"]
        if pacchetti:
            trovati += sorted((build / preset / "pacchetti").glob("*.*"))
    return {str(percorso.relative_to(sorgenti)): percorso
            for percorso in trovati if percorso.is_file()}


def attesi(sorgenti):
    """Quanti file: il programma di ogni preset e un pacchetto per ciascun
    generatore di cpack."""
    quanti = len(BUILD)
    for preset, pacchetti in BUILD:
        if pacchetti:
            configurazione = (sorgenti / "build" / preset / "CPackConfig.cmake").read_text()
            generatori = re.search(r'^set\(CPACK_GENERATOR "([^"]*)"\)$',
                                   configurazione, re.MULTILINE)
            quanti += len(generatori[1].split(";"))
    return quanti


def elenco(percorso):
    """Che cosa c'e' in un archivio, con permessi, proprietari e date."""
    nome = percorso.name
    if nome.endswith(".deb"):
        return (esegui(["ar", "tv", percorso], env={"TZ": "UTC0"})
                + esegui(["dpkg-deb", "--contents", percorso]))
    if nome.endswith(".tar.gz"):
        with tarfile.open(percorso) as archivio:
            return "".join(f"{v.mode:o} {v.uname}/{v.gname} {v.mtime} {v.size} "
                           f"{v.name}\n" for v in archivio.getmembers())
    if nome.endswith(".zip"):
        with zipfile.ZipFile(percorso) as archivio:
            return "".join(f"{v.external_attr >> 16:o} {v.date_time} "
                           f"{v.file_size} {v.extra.hex()} {v.filename}\n"
                           for v in archivio.infolist())
    return ""


def differenze(primo, secondo):
    """I primi byte diversi e, per un archivio, che cosa vi cambia."""
    byte = subprocess.run(["cmp", "-l", primo, secondo], capture_output=True,
                          text=True, check=False).stdout.splitlines()
    testo = (f"{len(byte)} byte diversi (cmp -l: posizione, ottale, ottale):\n"
             + "\n".join(byte[:20]) + "\n")
    elenchi = [elenco(primo).splitlines(), elenco(secondo).splitlines()]
    if elenchi[0] != elenchi[1]:
        testo += "\n".join(difflib.unified_diff(*elenchi, "prima", "seconda",
                                                lineterm=""))
    return testo


class Riproducibilita(unittest.TestCase):
    copie = []

    @classmethod
    def setUpClass(cls):
        cls.cartella = tempfile.TemporaryDirectory()
        radice = pathlib.Path(cls.cartella.name)
        with con_umask(0o022):
            for strada, nome, prefisso, variabili in COSTRUTTORI:
                copia = radice / nome / "ordina"
                copia.parent.mkdir(parents=True)
                if strada == "archivio":
                    copia.mkdir()
                    archivio = subprocess.run(
                        ["git", "archive", "HEAD"], cwd=SORGENTI,
                        capture_output=True, check=True).stdout
                    subprocess.run(["tar", "-x", "-C", copia], input=archivio,
                                   check=True)
                else:
                    esegui(["git", "clone", "--quiet", "--no-hardlinks",
                            str(SORGENTI), str(copia)])
                sorgenti = copia
                if strada == "collegamento":
                    # Sorgenti con date dei file di giorni prima.
                    for file in copia.rglob("*"):
                        os.utime(file, (time.time() - TRE_GIORNI,) * 2,
                                 follow_symlinks=False)
                    sorgenti = radice / "collegamento"
                    sorgenti.symlink_to(copia)
                costruisci(sorgenti, prefisso, variabili)
                cls.copie.append(copia)

    @classmethod
    def tearDownClass(cls):
        cls.cartella.cleanup()

    def test_stessi_file_bit_per_bit(self):
        prima, *altre = (artefatti(copia) for copia in self.copie)
        print(file=sys.stderr)
        self.assertEqual(len(prima), attesi(self.copie[0]),
                         f"mancano file: {sorted(prima)}")
        for (strada, *_), altra in zip(COSTRUTTORI[1:], altre):
            self.assertEqual(sorted(altra), sorted(prima), strada)
        for nome in sorted(prima):
            with self.subTest(nome):
                impronta = hashlib.sha256(prima[nome].read_bytes())
                print(f"{impronta.hexdigest()}  {nome}", file=sys.stderr)
                for (strada, *_), altra in zip(COSTRUTTORI[1:], altre):
                    if prima[nome].read_bytes() != altra[nome].read_bytes():
                        self.fail(f"{nome} diverso da {strada}:\n"
                                  + differenze(prima[nome], altra[nome]))

    def test_permessi_delle_cartelle_senza_umask(self):
        """Con una umask stretta il .tar.gz resta identico e il .deb ha lo
        stesso contenuto; cambiano solo i permessi dei membri ar del .deb,
        che cpack prende dalla umask."""
        copia = self.copie[0]
        uscita = pathlib.Path(self.cartella.name) / "umask 077"
        with con_umask(0o077):
            esegui(["cpack", "--preset", "release", "-B", str(uscita)],
                   cwd=copia)
        pacchetti = copia / "build/release/pacchetti"
        for nome in ("*.tar.gz", "*.deb"):
            with self.subTest(nome):
                prima = next(pacchetti.glob(nome))
                stretta = next(uscita.glob(nome))
                if nome == "*.deb":
                    self.assertEqual(
                        esegui(["dpkg-deb", "--contents", stretta]),
                        esegui(["dpkg-deb", "--contents", prima]))
                else:
                    self.assertEqual(elenco(stretta), elenco(prima))
                    self.assertEqual(stretta.read_bytes(), prima.read_bytes())

    def test_le_date_sono_quelle_dell_ultimo_commit(self):
        commit = int(esegui(["git", "log", "-1", "--format=%ct"],
                            cwd=self.copie[0]))
        giorno = time.strftime("%Y-%m-%d", time.gmtime(commit))
        for copia in self.copie:
            build = copia / "build/release"
            with self.subTest(str(copia)):
                self.assertTrue((build / "ordina.1").read_text().startswith(
                    f".TH ORDINA 1 {giorno} "))
                pacchetto = next((build / "pacchetti").glob("*.tar.gz"))
                with tarfile.open(pacchetto) as archivio:
                    self.assertEqual({v.mtime for v in archivio.getmembers()},
                                     {commit})

    def test_senza_prove_nessuna_prova_registrata(self):
        for preset, _ in BUILD:
            with self.subTest(preset):
                elenco_prove = esegui(["ctest", "--test-dir",
                                       self.copie[0] / "build" / preset, "-N"])
                self.assertIn("Total Tests: 0\n", elenco_prove)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        SORGENTI = pathlib.Path(sys.argv[1]).resolve()
    BUILD = preset_da_costruire(SORGENTI)
    unittest.main(argv=sys.argv[:1], verbosity=2)

"""Due build dello stesso commit danno gli stessi file, bit per bit: il
programma per Linux, il .deb e il .tar.gz, i due ordina.exe e lo zip per
Windows.  Ogni build parte da una copia pulita delle sorgenti (git clone) e
la seconda cambia tutto cio' che chi costruisce puo' avere di diverso:
cartella, ora (faketime, tre giorni dopo), fuso orario, lingua, date dei
file sorgente.  Nessuna imposta SOURCE_DATE_EPOCH: le date vengono
dall'ultimo commit, e senza git dalla data del changelog.

Uso: riproducibilita.py [SORGENTI]    (predefinita la cartella del progetto)
"""

import calendar
import contextlib
import difflib
import email.utils
import hashlib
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

# Preset, con le prove o senza, e se se ne fanno i pacchetti.
BUILD = [
    ("release", True),
    ("windows-x86", True),
    ("windows-x64", False),
]
TRE_GIORNI = 3 * 24 * 3600

# Chi costruisce: che cosa ha di diverso dall'altro.
COSTRUTTORI = [
    ("prima", [], {"TZ": "UTC0", "LC_ALL": "C"}),
    ("seconda/cartella-con-un-nome-piu-lungo", ["faketime", "-f", "+3d"],
     {"TZ": "KIR-14", "LC_ALL": "C.UTF-8"}),
]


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
    ambiente = ambiente_senza_epoca(**variabili)
    for preset, pacchetti in BUILD:
        passi = [["cmake", "--preset", preset, "-D", "ORDINA_PROVE=OFF"],
                 ["cmake", "--build", "--preset", preset]]
        if pacchetti:
            passi.append(["cpack", "--preset", preset])
        for passo in passi:
            esegui(prefisso + passo, cwd=sorgenti, env=ambiente)


def artefatti(sorgenti):
    build = sorgenti / "build"
    trovati = [build / "release/ordina", build / "windows-x86/ordina.exe",
               build / "windows-x64/ordina.exe"]
    for preset, pacchetti in BUILD:
        if pacchetti:
            trovati += sorted((build / preset / "pacchetti").glob("*.*"))
    return {str(percorso.relative_to(sorgenti)): percorso
            for percorso in trovati if percorso.is_file()}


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
            for nome, prefisso, variabili in COSTRUTTORI:
                copia = radice / nome / "ordina"
                copia.parent.mkdir(parents=True)
                esegui(["git", "clone", "--quiet", "--no-hardlinks",
                        str(SORGENTI), str(copia)])
                if cls.copie:
                    # Sorgenti con date dei file di giorni prima.
                    for file in copia.rglob("*"):
                        os.utime(file, (time.time() - TRE_GIORNI,) * 2,
                                 follow_symlinks=False)
                costruisci(copia, prefisso, variabili)
                cls.copie.append(copia)

    @classmethod
    def tearDownClass(cls):
        cls.cartella.cleanup()

    def test_stessi_file_bit_per_bit(self):
        prima, seconda = (artefatti(copia) for copia in self.copie)
        print(file=sys.stderr)
        self.assertEqual(sorted(prima), sorted(seconda))
        self.assertEqual(len(prima), 6, f"mancano file: {sorted(prima)}")
        for nome in sorted(prima):
            with self.subTest(nome):
                for copia in (prima, seconda):
                    impronta = hashlib.sha256(copia[nome].read_bytes())
                    print(f"{impronta.hexdigest()}  {copia[nome]}",
                          file=sys.stderr)
                if prima[nome].read_bytes() != seconda[nome].read_bytes():
                    self.fail(f"{nome} diverso:\n"
                              + differenze(prima[nome], seconda[nome]))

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

    def test_senza_git_vale_la_data_del_changelog(self):
        sorgenti = pathlib.Path(self.cartella.name) / "senza git"
        sorgenti.mkdir()
        archivio = subprocess.run(["git", "archive", "HEAD"], cwd=self.copie[0],
                                  capture_output=True, check=True).stdout
        subprocess.run(["tar", "-x", "-C", sorgenti], input=archivio, check=True)
        esegui(["cmake", "--preset", "release"], cwd=sorgenti,
               env=ambiente_senza_epoca())

        firma = re.search(r"^ -- .*  (.*)$",
                          (sorgenti / "pacchetti/debian/changelog.in").read_text(),
                          re.MULTILINE).group(1)
        data = email.utils.parsedate_to_datetime(firma)
        build = sorgenti / "build/release"
        self.assertTrue((build / "ordina.1").read_text().startswith(
            f".TH ORDINA 1 {data:%Y-%m-%d} "))
        self.assertIn(f'set(CPACK_ORDINA_EPOCA "{calendar.timegm(data.utctimetuple())}")',
                      (build / "CPackConfig.cmake").read_text())
        self.assertIn(f"  {firma}\n", (build / "changelog").read_text())


if __name__ == "__main__":
    if len(sys.argv) > 1:
        SORGENTI = pathlib.Path(sys.argv[1]).resolve()
    unittest.main(argv=sys.argv[:1], verbosity=2)

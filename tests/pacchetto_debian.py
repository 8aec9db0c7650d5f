"""Il pacchetto Debian, fatto con cpack e scompattato in una cartella
temporanea con dpkg-deb -x, senza installarlo: che cosa contiene, che cosa
dice di se', e il dialogo eseguito dal programma scompattato.

Uso: pacchetto_debian.py CPACK CONFIGURAZIONE_CPACK VERSIONE ARCHITETTURA
         [EMULATORE ...]
"""

import gzip
import pathlib
import re
import subprocess
import tarfile
import tempfile

from libreria import comune

# Architettura Debian -> e_machine dell'intestazione ELF del programma.
MACCHINE_ELF = {"amd64": 62, "arm64": 183}

FILE_ATTESI = {
    "usr/bin/ordina",
    "usr/share/man/man1/ordina.1.gz",
    "usr/share/doc/ordina/copyright",
    "usr/share/doc/ordina/changelog.gz",
    "usr/share/lintian/overrides/ordina",
}


def esegui(*comando, **opzioni):
    return subprocess.run(comando, capture_output=True, check=True,
                          **opzioni).stdout


class PacchettoDebian(comune.Prova):
    cpack = configurazione = versione = architettura = None
    emulatore = []

    @classmethod
    def setUpClass(cls):
        cls.cartella = tempfile.TemporaryDirectory()
        temporanea = pathlib.Path(cls.cartella.name)
        esegui(cls.cpack, "-G", "DEB", "--config", cls.configurazione,
               "-B", str(temporanea / "cpack"))
        pacchetti = list((temporanea / "cpack").glob("*.deb"))
        assert len(pacchetti) == 1, pacchetti
        cls.pacchetto = pacchetti[0]
        cls.radice = temporanea / "radice"
        esegui("dpkg-deb", "-x", str(cls.pacchetto), str(cls.radice))

    @classmethod
    def tearDownClass(cls):
        cls.cartella.cleanup()

    def campo(self, nome):
        return esegui("dpkg-deb", "-f", str(self.pacchetto),
                      nome).decode().rstrip("\n")

    def test_nome_del_file(self):
        self.assertEqual(self.pacchetto.name,
                         f"ordina_{self.versione}_{self.architettura}.deb")

    def test_contiene_solo_i_file_attesi(self):
        trovati = {str(percorso.relative_to(self.radice))
                   for percorso in self.radice.rglob("*")
                   if not percorso.is_dir()}
        self.assertEqual(trovati, FILE_ATTESI)

    def test_campi_di_controllo(self):
        self.assertEqual(self.campo("Package"), "ordina")
        self.assertEqual(self.campo("Version"), self.versione)
        self.assertEqual(self.campo("Section"), "utils")
        self.assertEqual(self.campo("Architecture"), self.architettura)
        sintesi, *descrizione = self.campo("Description").split("\n")
        self.assertNotIn("ordina", sintesi.lower())
        self.assertTrue(descrizione, "manca la descrizione estesa")

    def test_il_programma_e_dell_architettura_del_pacchetto(self):
        intestazione = (self.radice / "usr/bin/ordina").read_bytes()[:20]
        self.assertEqual(intestazione[:4], b"\x7fELF")
        self.assertEqual(int.from_bytes(intestazione[18:20], "little"),
                         MACCHINE_ELF[self.architettura])

    def test_compressi_con_gzip_9n(self):
        for nome in ("usr/share/man/man1/ordina.1.gz",
                     "usr/share/doc/ordina/changelog.gz"):
            with self.subTest(nome):
                intestazione = (self.radice / nome).read_bytes()[:10]
                # -n: niente nome ne' data; -9: massima compressione (XFL 2).
                self.assertEqual(intestazione[3] & 0x08, 0, "nome salvato")
                self.assertEqual(intestazione[4:8], b"\0\0\0\0", "data salvata")
                self.assertEqual(intestazione[8], 2, "non compresso con -9")

    def test_pagina_di_manuale_e_changelog(self):
        pagina = gzip.decompress(
            (self.radice / "usr/share/man/man1/ordina.1.gz").read_bytes())
        self.assertRegex(pagina.decode().split("\n", 1)[0],
                         rf'^\.TH ORDINA 1 \d{{4}}-\d\d-\d\d "ordina '
                         rf'{re.escape(self.versione)}" ')
        changelog = gzip.decompress(
            (self.radice / "usr/share/doc/ordina/changelog.gz").read_bytes())
        self.assertTrue(changelog.decode().startswith(
            f"ordina ({self.versione}) unstable; urgency=medium\n"))

    def test_copyright_leggibile_da_una_macchina(self):
        copyright = (self.radice / "usr/share/doc/ordina/copyright").read_text()
        self.assertTrue(copyright.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/"
            "copyright-format/1.0/\n"))
        # Il programma statico contiene glibc, libstdc++ e libgcc.
        self.assertIn("\nFiles: usr/bin/ordina\n", copyright)
        for licenza in ("Expat", "LGPL-2.1+",
                        "GPL-3+ with GCC-exception-3.1 exception"):
            self.assertIn(f"\nLicense: {licenza}\n", copyright)
        self.assertIn("GCC RUNTIME LIBRARY EXCEPTION", copyright)

    def test_il_tar_gz_porta_i_testi_delle_licenze(self):
        uscita = pathlib.Path(self.cartella.name) / "tgz"
        esegui(self.cpack, "-G", "TGZ", "--config", self.configurazione,
               "-B", str(uscita))
        with tarfile.open(next(uscita.glob("*.tar.gz"))) as archivio:
            nomi = {nome.split("/", 1)[1] for nome in archivio.getnames()}
        self.assertLessEqual({"bin/ordina", "share/doc/ordina/copyright",
                              "share/doc/ordina/licenze/LGPL-2.1",
                              "share/doc/ordina/licenze/GPL-3"}, nomi)

    def test_il_programma_scompattato_esegue_il_dialogo(self):
        esito = subprocess.run(self.emulatore + [self.radice / "usr/bin/ordina"],
                               input=b"3 5 -2 5\n", capture_output=True)
        self.assertEqual(esito.returncode, 0)
        self.assertEqual(esito.stderr, b"")
        self.assertEqual(
            esito.stdout.decode(),
            "inserisci la dimensione del vettore\n"
            "inserisci elemento 1  inserisci elemento 2  "
            "inserisci elemento 3  Vettore ordinato\n"
            "Elemento 1  -2\nElemento 2  5\nElemento 3  5\n"
            "Premere un tasto per continuare . . . \n")


if __name__ == "__main__":
    def imposta(argomenti):
        (PacchettoDebian.cpack, PacchettoDebian.configurazione,
         PacchettoDebian.versione, PacchettoDebian.architettura,
         *PacchettoDebian.emulatore) = argomenti
    comune.principale(imposta)

"""Quello che riceve chi usa Windows: ordina.exe con la sua versione e il
suo manifesto, letti dal programma costruito con pefile, e lo zip fatto con
cpack, con il programma e due testi da leggere con righe CR LF.

Uso: pacchetto_windows.py CPACK CONFIGURAZIONE_CPACK PROGRAMMA VERSIONE 32|64
         PAGINA_DI_MANUALE
"""

import pathlib
import re
import subprocess
import tempfile
import unittest

from libreria import comune
import zipfile

import pefile

import esempi

RT_VERSION, RT_MANIFEST = 16, 24
ITALIANO = 0x0410
CODE_PAGE = 1252
WINDOWS_DA_7_A_11 = [
    "35138b9a-5d96-4fbd-8e2d-a2440225f93a",  # 7
    "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",  # 8
    "1f676c76-80e1-4239-95bb-83d0f6d0da78",  # 8.1
    "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a",  # 10 e 11
]


def righe_solo_di_linux(sorgente):
    """I numeri (da 1) delle righe della pagina di manuale dentro un blocco
    .if !\\n[windows] \\{ ... .\\}, che LEGGIMI.txt lascia fuori; i blocchi
    annidati vi stanno dentro."""
    dentro, profondita = set(), 0
    for numero, riga in enumerate(sorgente.splitlines(), 1):
        if profondita == 0:
            if re.match(r"\.if\s+!\\n\[windows\]\s*\\\{", riga):
                profondita = 1
            continue
        dentro.add(numero)
        profondita += riga.count("\\{") - riga.count("\\}")
    if profondita != 0:
        raise AssertionError("un blocco .if !\\n[windows] non si chiude")
    return dentro


def risorsa(pe, tipo):
    """La risorsa di quel tipo: (id, lingua, contenuto)."""
    for voce in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if voce.id == tipo:
            nome = voce.directory.entries[0]
            lingua = nome.directory.entries[0]
            dati = lingua.data.struct
            return (nome.id, lingua.id,
                    pe.get_data(dati.OffsetToData, dati.Size))
    raise AssertionError(f"nessuna risorsa di tipo {tipo}")


class ProgrammaPerWindows(unittest.TestCase):
    programma = versione = None

    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(cls.programma)

    def test_versione_in_italiano_con_i_numeri_del_progetto(self):
        _, lingua, _ = risorsa(self.pe, RT_VERSION)
        self.assertEqual(lingua, ITALIANO)
        tabelle = [tabella for informazione in self.pe.FileInfo[0]
                   if informazione.Key == b"StringFileInfo"
                   for tabella in informazione.StringTable]
        self.assertEqual([t.LangID for t in tabelle],
                         [f"{ITALIANO:04X}{CODE_PAGE:04X}".encode()])
        voci = {chiave.decode(): valore.decode()
                for chiave, valore in tabelle[0].entries.items()}
        self.assertEqual(voci["FileVersion"], self.versione)
        self.assertEqual(voci["ProductVersion"], self.versione)
        self.assertEqual(voci["ProductName"], "ordina")
        self.assertEqual(voci["InternalName"], "ordina")
        self.assertEqual(voci["OriginalFilename"], "ordina.exe")
        self.assertEqual(voci["LegalCopyright"],
                         "Copyright (c) 2026 gli autori di ordina")
        self.assertTrue(voci["FileDescription"])

        traduzioni = [var.entry for informazione in self.pe.FileInfo[0]
                      if informazione.Key == b"VarFileInfo"
                      for var in informazione.Var]
        self.assertEqual(traduzioni,
                         [{b"Translation": f"0x{ITALIANO:04x} 0x{CODE_PAGE:04x}"}])

        fisso = self.pe.VS_FIXEDFILEINFO[0]
        numeri = [int(n) for n in self.versione.split(".")] + [0]
        for ms, ls in ((fisso.FileVersionMS, fisso.FileVersionLS),
                       (fisso.ProductVersionMS, fisso.ProductVersionLS)):
            self.assertEqual([ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF],
                             numeri)

    def test_manifesto_as_invoker_da_windows_7_a_11(self):
        identificativo, _, manifesto = risorsa(self.pe, RT_MANIFEST)
        # 1: il manifesto che Windows legge all'avvio di un programma.
        self.assertEqual(identificativo, 1)
        testo = manifesto.decode()
        self.assertRegex(testo, r'<requestedExecutionLevel level="asInvoker"')
        self.assertEqual(
            [riga.split('"{')[1].split('}"')[0]
             for riga in testo.splitlines() if "<supportedOS" in riga],
            WINDOWS_DA_7_A_11)


class ZipPerWindows(unittest.TestCase):
    cpack = configurazione = programma = versione = larghezza = None

    @classmethod
    def setUpClass(cls):
        cls.cartella = tempfile.TemporaryDirectory()
        uscita = pathlib.Path(cls.cartella.name)
        subprocess.run([cls.cpack, "-G", "ZIP", "--config", cls.configurazione,
                        "-B", str(uscita)], capture_output=True, check=True)
        cls.zip = zipfile.ZipFile(next(uscita.glob("*.zip")))

    @classmethod
    def tearDownClass(cls):
        cls.zip.close()
        cls.cartella.cleanup()

    def cartella_zip(self):
        return pathlib.Path(self.zip.filename).stem

    def contenuto(self, nome):
        return self.zip.read(f"{self.cartella_zip()}/{nome}")

    def test_nome_e_contenuto(self):
        cartella = f"ordina-{self.versione}-windows-{self.larghezza}"
        self.assertEqual(self.cartella_zip(), cartella)
        self.assertEqual(
            sorted(voce for voce in self.zip.namelist()
                   if not voce.endswith("/")),
            [f"{cartella}/{nome}"
             for nome in ("LEGGIMI.txt", "LICENSE.txt", "LICENZE-TERZE.txt",
                          "ordina.exe")])
        self.assertEqual(self.contenuto("ordina.exe"),
                         pathlib.Path(self.programma).read_bytes())

    def test_testi_con_righe_cr_lf(self):
        for nome in ("LEGGIMI.txt", "LICENSE.txt", "LICENZE-TERZE.txt"):
            with self.subTest(nome):
                testo = self.contenuto(nome)
                self.assertGreater(testo.count(b"\r\n"), 10)
                self.assertEqual(testo.count(b"\n"), testo.count(b"\r\n"))
                self.assertEqual(testo.count(b"\r"), testo.count(b"\r\n"))

    def test_leggimi_per_chi_ha_appena_scompattato(self):
        # Con il BOM il Blocco note di Windows 7 lo legge come UTF-8.
        self.assertTrue(self.contenuto("LEGGIMI.txt").startswith(b"\xef\xbb\xbf"))
        testo = self.contenuto("LEGGIMI.txt").decode("utf-8-sig")
        self.assertIn(f"Versione {self.versione}.", testo)
        for argomento in ("Come si avvia", "doppio clic", "Prompt dei comandi",
                          "LICENZE-TERZE.txt", "Windows ha protetto il PC",
                          "Esegui comunque"):
            self.assertIn(argomento, testo)
        # Le impronte si controllano sullo zip che si ha in mano.
        zip_ = pathlib.Path(self.zip.filename).name
        for comando in (f"certutil -hashfile {zip_} SHA256", f"Get-FileHash {zip_}"):
            self.assertIn(comando, testo)

    def test_leggimi_porta_il_manuale_di_adesso(self):
        """Il manuale vi e' generato dalla pagina di manuale: ogni sezione e
        ogni riga dei suoi esempi, cosi' come sono ora, tranne gli esempi
        che valgono solo su Linux, che non vi compaiono interi."""
        righe = {riga.strip() for riga in
                 self.contenuto("LEGGIMI.txt").decode("utf-8-sig").split("\r\n")}
        sorgente = pathlib.Path(self.manuale).read_text()
        for sezione in re.findall(r'^\.SH "?([^"\n]+)"?$', sorgente, re.MULTILINE):
            if sezione not in ("NOME", "SINOSSI"):
                self.assertIn(sezione, righe)
        trovati, _ = esempi.blocchi(self.manuale)
        di_linux = righe_solo_di_linux(sorgente)
        portati = [(inizio, blocco) for inizio, blocco in trovati
                   if inizio not in di_linux]
        # Restano esempi da controllare: un'analisi che li scartasse tutti
        # non passa per buona.
        self.assertTrue(portati, "nessun esempio del manuale per Windows")
        for inizio, blocco in portati:
            for riga in blocco:
                with self.subTest(inizio=inizio, riga=riga):
                    self.assertIn(riga.strip(), righe)
        # Gli esempi di Linux che groff ha davvero lasciato fuori: uno che
        # l'analisi crede di Linux, ma che vi arriva, si vede qui.
        for inizio, blocco in trovati:
            if inizio in di_linux:
                with self.subTest(inizio=inizio, di_linux=True):
                    self.assertFalse(
                        all(riga.strip() in righe for riga in blocco),
                        "un esempio solo di Linux e' in LEGGIMI.txt")

    def test_leggimi_senza_cio_che_vale_solo_su_linux(self):
        """Del manuale, chi usa Windows legge solo cio' che vale li': ne' la
        pausa di Linux, ne' i segnali, ne' i file e i comandi della shell
        di Linux."""
        testo = " ".join(self.contenuto("LEGGIMI.txt").decode("utf-8-sig").split())
        self.assertIn("La pausa su Windows", testo)
        for di_linux in ("La pausa su Linux", "Ctrl+C", "SIGTSTP",
                         "prende al più un carattere", "SIGPIPE", "segnal",
                         "141", "/dev/", "una cartella, per esempio",
                         "Is a directory", "$ ", "echo"):
            with self.subTest(di_linux):
                self.assertNotIn(di_linux, testo)

    def test_licenza_mit(self):
        testo = self.contenuto("LICENSE.txt").decode()
        self.assertTrue(testo.startswith("MIT License\r\n"))
        self.assertIn("Copyright (c) 2026 gli autori di ordina", testo)

    def test_licenze_del_codice_collegato(self):
        """-static mette nel programma il runtime di mingw-w64, winpthreads,
        libstdc++ e libgcc: le loro licenze sono nello zip."""
        testo = self.contenuto("LICENZE-TERZE.txt").decode()
        for licenza in ("License: ZPL-2.1", "mingw-w64-libraries/winpthreads/*",
                        "GCC RUNTIME LIBRARY EXCEPTION",
                        "GNU General Public License"):
            self.assertIn(licenza, testo)


if __name__ == "__main__":
    def imposta(argomenti):
        (ZipPerWindows.cpack, ZipPerWindows.configurazione, programma,
         versione, ZipPerWindows.larghezza, ZipPerWindows.manuale) = argomenti
        for classe in (ProgrammaPerWindows, ZipPerWindows):
            classe.programma, classe.versione = programma, versione
    comune.principale(imposta)

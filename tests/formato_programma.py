"""Controlla con objdump la forma del programma costruito: per Windows un
programma per console della larghezza attesa che chiede solo DLL di Windows,
per Linux un file statico che non carica alcuna libreria.

Uso: formato_programma.py OBJDUMP PROGRAMMA pe32|pe64|elf-statico [--senza-simboli]
"""

import re
import subprocess
import sys
import unittest

# formato, architettura, magic dell'intestazione opzionale PE
TIPI = {
    "pe32": ("pei-i386", "i386", "010b"),
    "pe64": ("pei-x86-64", "i386:x86-64", "020b"),
    "elf-statico": ("elf64-x86-64", "i386:x86-64", None),
}
DLL_DI_WINDOWS = {"kernel32.dll", "msvcrt.dll"}


class FormatoProgramma(unittest.TestCase):
    objdump = programma = tipo = None

    def objdump_di(self, opzione):
        return subprocess.run([self.objdump, opzione, self.programma],
                              capture_output=True, text=True,
                              check=True).stdout

    def test_formato_e_architettura(self):
        formato, architettura, magic = TIPI[self.tipo]
        intestazione = self.objdump_di("-f")
        self.assertRegex(intestazione, rf"file format {re.escape(formato)}\n")
        self.assertRegex(intestazione,
                         rf"architecture: {re.escape(architettura)},")
        if magic:
            self.assertRegex(self.objdump_di("-p"), rf"Magic\s+{magic}\s")

    def test_non_chiede_altre_librerie(self):
        privato = self.objdump_di("-p")
        if self.tipo == "elf-statico":
            self.assertNotRegex(privato, r"\bINTERP\b")
            self.assertNotRegex(privato, r"\bNEEDED\b")
        else:
            importate = re.findall(r"DLL Name: (\S+)", privato)
            self.assertEqual({nome.lower() for nome in importate},
                             DLL_DI_WINDOWS)

    def test_programma_per_console(self):
        self.assertRegex(self.objdump_di("-p"),
                         r"Subsystem\s+00000003\s+\(Windows CUI\)")

    def test_senza_simboli(self):
        self.assertIn("no symbols", self.objdump_di("-t"))


if __name__ == "__main__":
    FormatoProgramma.objdump, FormatoProgramma.programma, FormatoProgramma.tipo = sys.argv[1:4]
    # Un controllo che non riguarda questo programma non si esegue: nessuna
    # prova risulta saltata.
    if FormatoProgramma.tipo == "elf-statico":
        del FormatoProgramma.test_programma_per_console
    if "--senza-simboli" not in sys.argv[4:]:
        del FormatoProgramma.test_senza_simboli
    unittest.main(argv=sys.argv[:1], verbosity=2)

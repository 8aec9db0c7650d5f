"""Controlla con objdump che l'eseguibile Windows sia un programma per console
della larghezza attesa, che non dipenda da altro che dalle DLL di Windows.

Uso: formato_exe.py OBJDUMP PROGRAMMA.exe 32|64
"""

import re
import subprocess
import sys
import unittest

# formato, architettura, magic dell'intestazione opzionale
ATTESI = {
    "32": ("pei-i386", "i386", "010b"),
    "64": ("pei-x86-64", "i386:x86-64", "020b"),
}
DLL_DI_WINDOWS = {"kernel32.dll", "msvcrt.dll"}


class FormatoExe(unittest.TestCase):
    objdump = programma = larghezza = None

    def objdump_di(self, opzione):
        return subprocess.run([self.objdump, opzione, self.programma],
                              capture_output=True, text=True,
                              check=True).stdout

    def test_formato_e_architettura(self):
        formato, architettura, magic = ATTESI[self.larghezza]
        intestazione = self.objdump_di("-f")
        self.assertRegex(intestazione, rf"file format {re.escape(formato)}\n")
        self.assertRegex(intestazione,
                         rf"architecture: {re.escape(architettura)},")
        self.assertRegex(self.objdump_di("-p"), rf"Magic\s+{magic}\s")

    def test_programma_per_console(self):
        self.assertRegex(self.objdump_di("-p"),
                         r"Subsystem\s+00000003\s+\(Windows CUI\)")

    def test_importa_solo_dll_di_windows(self):
        importate = re.findall(r"DLL Name: (\S+)", self.objdump_di("-p"))
        self.assertEqual({nome.lower() for nome in importate}, DLL_DI_WINDOWS)


if __name__ == "__main__":
    FormatoExe.objdump, FormatoExe.programma, FormatoExe.larghezza = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1], verbosity=2)

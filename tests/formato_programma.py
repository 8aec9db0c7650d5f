"""Controlla con objdump la forma del programma costruito: per Windows un
programma per console della larghezza attesa che chiede solo DLL di Windows,
con ASLR, DEP e Windows 7 come versione minima, senza l'ora del
collegamento; per Linux un file statico e rilocabile (static-pie) che non
carica alcuna libreria, con RELRO completo e stack non eseguibile.  Con
--comandi, anche le opzioni con cui sono stati compilati i sorgenti del
programma distribuito.

Uso: formato_programma.py OBJDUMP PROGRAMMA TIPO
         [--senza-simboli] [--comandi compile_commands.json]
TIPO: pe32, pe64 o elf-statico-PROCESSORE (x86_64, aarch64), quello per cui
si e' costruito.
"""

import json
import os
import pathlib
import re
import subprocess

from libreria import comune

# formato, architettura, magic dell'intestazione opzionale PE
TIPI = {
    "pe32": ("pei-i386", "i386", "010b"),
    "pe64": ("pei-x86-64", "i386:x86-64", "020b"),
    "elf-statico-x86_64": ("elf64-x86-64", "i386:x86-64", None),
    "elf-statico-aarch64": ("elf64-littleaarch64", "aarch64", None),
}
# Solo DLL di Windows; a 32 bit la protezione dello stack (libssp) prende il
# suo canarino da advapi32.
DLL_DI_WINDOWS = {
    "pe32": {"kernel32.dll", "msvcrt.dll", "advapi32.dll"},
    "pe64": {"kernel32.dll", "msvcrt.dll"},
}

# Le protezioni di compilazione del programma distribuito.
LINUX = ["-fPIE", "-fstack-protector-strong", "-D_FORTIFY_SOURCE=2",
         "-fstack-clash-protection"]
OPZIONI = {
    "elf-statico-x86_64": LINUX + ["-fcf-protection"],
    "elf-statico-aarch64": LINUX + ["-mbranch-protection=standard"],
    "pe32": ["-fstack-protector-strong", "-D_FORTIFY_SOURCE=2"],
}
# I sorgenti del programma, con la pausa della sua piattaforma.
SORGENTI = {"main.cpp", "ordinamento.cpp"}
PAUSA = {"pe": "pausa_windows.cpp", "elf": "pausa_posix.cpp"}

# DllCharacteristics: ASLR, DEP, e a 64 bit ASLR su tutto lo spazio.
DYNAMIC_BASE, NX_COMPAT, HIGH_ENTROPY_VA = 0x40, 0x100, 0x20
# Flag del segmento dinamico ELF.
DF_BIND_NOW, DF_1_NOW, DF_1_PIE = 0x8, 0x1, 0x08000000


class FormatoProgramma(comune.Prova):
    objdump = programma = tipo = comandi = None

    def objdump_di(self, opzione):
        # L'ora nell'intestazione PE si scrive secondo TZ: la si vuole in UTC.
        return subprocess.run([self.objdump, opzione, self.programma],
                              capture_output=True, text=True, check=True,
                              env=dict(os.environ, TZ="UTC0")).stdout

    def campo(self, testo, nome):
        trovato = re.search(rf"^\s*{nome}\s+(\S+)", testo, re.MULTILINE)
        self.assertIsNotNone(trovato, f"manca {nome}")
        return int(trovato.group(1), 16)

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
        if self.tipo.startswith("elf"):
            self.assertNotRegex(privato, r"\bINTERP\b")
            self.assertNotRegex(privato, r"\bNEEDED\b")
        else:
            importate = re.findall(r"DLL Name: (\S+)", privato)
            self.assertEqual({nome.lower() for nome in importate},
                             DLL_DI_WINDOWS[self.tipo])

    def test_programma_per_console(self):
        self.assertRegex(self.objdump_di("-p"),
                         r"Subsystem\s+00000003\s+\(Windows CUI\)")

    def test_aslr_e_dep(self):
        caratteristiche = self.campo(self.objdump_di("-p"), "DllCharacteristics")
        attese = DYNAMIC_BASE | NX_COMPAT
        if self.tipo == "pe64":
            attese |= HIGH_ENTROPY_VA
        self.assertEqual(caratteristiche & attese, attese,
                         f"DllCharacteristics {caratteristiche:#x}")

    def test_windows_7_come_versione_minima(self):
        privato = self.objdump_di("-p")
        for campo in ("OSystemVersion", "SubsystemVersion"):
            with self.subTest(campo):
                self.assertEqual(
                    [int(re.search(rf"{parte}{campo}\s+(\d+)", privato).group(1))
                     for parte in ("Major", "Minor")], [6, 1])

    def test_senza_ora_del_collegamento(self):
        self.assertRegex(self.objdump_di("-p"),
                         r"Time/Date\s+Thu Jan  1 00:00:00 1970\n")

    def test_statico_rilocabile(self):
        # Il tipo ELF di un static-pie e' quello di un oggetto condiviso.
        self.assertRegex(self.objdump_di("-f"), r"flags 0x\w+:\n.*\bDYNAMIC\b")
        privato = self.objdump_di("-p")
        self.assertEqual(self.campo(privato, "FLAGS_1") & DF_1_PIE, DF_1_PIE)

    def test_relro_completo_e_stack_non_eseguibile(self):
        privato = self.objdump_di("-p")
        self.assertRegex(privato, r"\n\s*RELRO off")
        self.assertEqual(self.campo(privato, "FLAGS") & DF_BIND_NOW, DF_BIND_NOW)
        self.assertEqual(self.campo(privato, "FLAGS_1") & DF_1_NOW, DF_1_NOW)
        self.assertRegex(privato, r"STACK off .*\n.* flags rw-\n")

    def test_senza_sezione_comment(self):
        self.assertNotRegex(self.objdump_di("-h"), r"\s\.comment\s")

    def test_senza_simboli(self):
        self.assertIn("no symbols", self.objdump_di("-t"))

    def test_sorgenti_compilati_con_le_protezioni(self):
        voci = json.loads(pathlib.Path(self.comandi).read_text())
        attesi = SORGENTI | {PAUSA["pe" if self.tipo.startswith("pe") else "elf"]}
        trovati = set()
        for voce in voci:
            nome = pathlib.Path(voce["file"]).name
            if nome not in attesi:
                continue
            trovati.add(nome)
            with self.subTest(nome):
                comando = voce.get("command") or " ".join(voce["arguments"])
                for opzione in OPZIONI[self.tipo]:
                    self.assertIn(f" {opzione} ", f" {comando} ")
        self.assertEqual(trovati, attesi)


if __name__ == "__main__":
    def imposta(argomenti):
        (FormatoProgramma.objdump, FormatoProgramma.programma,
         FormatoProgramma.tipo), opzioni = argomenti[:3], argomenti[3:]
        if "--comandi" in opzioni:
            FormatoProgramma.comandi = opzioni[opzioni.index("--comandi") + 1]
        # Un controllo che non riguarda questo programma non si esegue:
        # nessuna prova risulta saltata.
        solo_windows = ("test_programma_per_console", "test_aslr_e_dep",
                        "test_windows_7_come_versione_minima",
                        "test_senza_ora_del_collegamento")
        solo_linux = ("test_statico_rilocabile",
                      "test_relro_completo_e_stack_non_eseguibile",
                      "test_senza_sezione_comment")
        for nome in solo_windows if FormatoProgramma.tipo.startswith("elf") else solo_linux:
            delattr(FormatoProgramma, nome)
        if "--senza-simboli" not in opzioni:
            del FormatoProgramma.test_senza_simboli
        if FormatoProgramma.comandi is None:
            del FormatoProgramma.test_sorgenti_compilati_con_le_protezioni
    comune.principale(imposta)

"""L'avvio di Wine (esegui_windows/wine/avvio.sh) con un Wine finto, che registra
le sue chiamate e fa un prefisso in un attimo: il prefisso nuovo si sposta
al suo posto solo intero, uno a meta' o non intero non si usa ne' si
toglie, il comando riceve stato e uscite, senza WINEPREFIX non si fa
nulla, e due avvii sullo stesso prefisso non vanno insieme.

Uso: prove_avvio_wine.py
"""

import collections
import dataclasses
import errno
import fcntl
import functools
import os
import select
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

RADICE = pathlib.Path(__file__).resolve().parent.parent
import aiuti  # noqa: E402

AVVIO = RADICE / "wine" / "avvio.sh"
SENZA_32_BIT = RADICE / "wine" / "senza_32_bit.sh"
ATTESA_MASSIMA = 10

# wine64 finto: wineboot fa il prefisso, con syswow64 solo se SYSWOW64 e'
# 1 o, se e' "caricatore", solo se esegue il wine accanto, come il vero;
# fallisce se GUASTO e' 1; ogni chiamata va in CHIAMATE.
WINE64 = """#!/bin/sh
echo "wine64 $* $WINEPREFIX" >>"$CHIAMATE"
if [ "$1" = wineboot ]; then
  if [ "$GUASTO" = 1 ]; then
    echo "err:wineboot: guasto finto" >&2
    exit 53
  fi
  if [ "$SYSWOW64" = caricatore ] && "${0%/*}/wine" wineboot 2>/dev/null; then
    SYSWOW64=1
  fi
  for cartella in system32 syswow64; do
    if [ $cartella = system32 ] || [ "$SYSWOW64" = 1 ]; then
      mkdir -p "$WINEPREFIX/drive_c/windows/$cartella"
      echo dll >"$WINEPREFIX/drive_c/windows/$cartella/kernel32.dll"
    fi
  done
fi
"""
# wine finto, a 32 bit: la sezione Wow64Install di wine.inf riscrive in
# syswow64 le DLL che installa, kernel32.dll fra queste; se WOW64 e' 0
# fallisce, se e' "niente" finisce bene senza scrivere nulla.
WINE32 = """#!/bin/sh
printf '%s\\n' "wine $* $WINEPREFIX" >>"$CHIAMATE"
if [ "$WOW64" = 0 ]; then
  exit 53
fi
if [ "$WOW64" = 1 ]; then
  for dll in kernel32.dll user32.dll; do
    echo dll >"$WINEPREFIX/drive_c/windows/syswow64/$dll"
  done
fi
"""
# Le DLL di Wine a 32 bit: quelle che Wow64Install installa e una che non
# installa, che non deve restare nel prefisso.
DLL32 = ("kernel32.dll", "user32.dll", "solo-di-wine.dll16")
WINESERVER = """#!/bin/sh
echo "wineserver $* $WINEPREFIX" >>"$CHIAMATE"
"""
# sync finto, davanti a quello vero nel PATH: registra anche che cosa vede
# del prefisso, il nuovo e quello al suo posto, quando e' chiamato.
SYNC = """#!/bin/sh
echo "sync $*" >>"$CHIAMATE"
for cartella in "$WINEPREFIX.nuovo" "$WINEPREFIX"; do
  if [ -e "$cartella" ]; then
    echo "sync vede $cartella" >>"$CHIAMATE"
  fi
done
"""


@dataclasses.dataclass(frozen=True)
class Chi:
    """Chi esegue senza_32_bit.sh; con utente e gruppo None, chi prova."""
    nome: str
    utente: int | None
    gruppo: int | None
    gruppi_in_piu: tuple = ()

    def come(self):
        """Gli argomenti di subprocess.run per eseguire come lui."""
        if self.utente is None:
            return {}
        return {"user": self.utente, "group": self.gruppo,
                "extra_groups": list(self.gruppi_in_piu)}


# Un gruppo principale diverso da quello di nobody, e uno in piu' che solo
# lui gli da'.
ALTRO_GRUPPO = 100
GRUPPO_IN_PIU = 4242
CHI_ESEGUE = [
    Chi("chi prova", None, None),
    Chi("un altro utente", aiuti.ALTRO_UTENTE, aiuti.ALTRO_UTENTE),
    Chi("un altro utente con un altro gruppo e uno in piu'", aiuti.ALTRO_UTENTE,
        ALTRO_GRUPPO, (GRUPPO_IN_PIU,)),
]

# Un PATH, con {qui} quello delle prove, e il wine che deve coprire, con
# {lavoro} la cartella dove si esegue e {collegata} una cartella il cui
# wine e' un collegamento a un file altrove.
PathDaCoprire = collections.namedtuple("PathDaCoprire", "nome path wine")
PATH_DA_COPRIRE = [
    PathDaCoprire("una cartella vuota in fondo", "{qui}:", "{lavoro}/wine"),
    PathDaCoprire("una cartella vuota in testa", ":{qui}", "{lavoro}/wine"),
    PathDaCoprire("una cartella vuota in mezzo", "/non-ce::{qui}", "{lavoro}/wine"),
    PathDaCoprire("una cartella relativa", "{qui}:relativa", "{lavoro}/relativa/wine"),
    PathDaCoprire("un wine che e' un collegamento", "{collegata}:{qui}", "{collegata}/wine"),
]

# Un bwrap finto (None: nessun bwrap) e cio' che la riga deve dire.
SenzaSpazio = collections.namedtuple("SenzaSpazio", "nome bwrap motivo")
SENZA_SPAZIO = [
    SenzaSpazio("bwrap che non fa lo spazio dei nomi",
                "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n",
                "bwrap: No permissions to create new namespace"),
    SenzaSpazio("bwrap che lo dice in due righe",
                "#!/bin/sh\nprintf 'bwrap: setting up uid map: Permission denied\\nbwrap: e altro\\n' >&2\n"
                "exit 1\n",
                "bwrap: setting up uid map: Permission denied bwrap: e altro"),
    SenzaSpazio("nessun bwrap", None, "manca bwrap (pacchetto bubblewrap)"),
]


@functools.cache
def motivo_senza_spazio(chi):
    """Perche' senza_32_bit.sh non puo' girare per chi, None se puo'."""
    if shutil.which("bwrap") is None:
        return "manca bwrap (pacchetto bubblewrap)"
    esito = subprocess.run(["bwrap", "--dev-bind", "/", "/", "true"], capture_output=True,
                           text=True, timeout=ATTESA_MASSIMA, check=False, **chi.come())
    if esito.returncode != 0:
        return f"bwrap non fa uno spazio dei nomi per {chi.nome}: {esito.stderr.strip()}"
    return None


def salta_senza_spazio(prova, chi):
    motivo = motivo_senza_spazio(chi)
    if motivo is not None:
        prova.skipTest(motivo)


def riga_entro(flusso, attesa=ATTESA_MASSIMA):
    """La prossima riga di flusso, o "" se non arriva in attesa secondi."""
    if not select.select([flusso], [], [], attesa)[0]:
        return ""
    return flusso.readline()


class AvvioDiWine(unittest.TestCase):
    def setUp(self):
        self.fuori = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        # Le cartelle di Wine come le mette Debian.
        self.wine = self.fuori / "usr/lib/wine"
        self.wine.mkdir(parents=True)
        self.dll32 = self.fuori / "usr/lib/i386-linux-gnu/wine/i386-windows"
        self.dll32.mkdir(parents=True)
        for nome in DLL32:
            (self.dll32 / nome).write_text("dll di Wine\n")
        self.inf = self.fuori / "usr/share/wine/wine.inf"
        self.inf.parent.mkdir(parents=True)
        self.inf.write_text("[Wow64Install]\n")
        self.finti = self.fuori / "bin"
        self.finti.mkdir()
        for cartella, nome, testo in ((self.wine, "wine64", WINE64),
                                      (self.wine, "wine", WINE32),
                                      (self.wine, "wineserver", WINESERVER),
                                      (self.finti, "sync", SYNC)):
            (cartella / nome).write_text(testo)
            (cartella / nome).chmod(0o755)
        self.prefisso = self.fuori / "build" / "wine"
        self.prefisso.parent.mkdir()
        self.chiamate = self.fuori / "chiamate"

    def ambiente(self, **variabili):
        ambiente = {"PATH": f"{self.finti}{os.pathsep}{os.environ['PATH']}",
                    "CHIAMATE": str(self.chiamate),
                    "WINEPREFIX": str(self.prefisso), "SYSWOW64": "1", "GUASTO": "0",
                    "WOW64": "1"}
        ambiente.update(variabili)
        return {nome: valore for nome, valore in ambiente.items() if valore is not None}

    def avvio(self, *argomenti, bit="32", cartella_wine=None, davanti=(), **variabili):
        return subprocess.run(
            [*davanti, AVVIO, cartella_wine or self.wine, bit, *argomenti],
            cwd=self.prefisso.parent, env=self.ambiente(**variabili),
            stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=ATTESA_MASSIMA, check=False)

    def parte_a_32_bit(self, nuovo):
        """Le chiamate con cui si completa la parte a 32 bit in nuovo, fino
        al sync prima dello spostamento."""
        return [
            f"wine rundll32.exe setupapi,InstallHinfSection Wow64Install 128 "
            f"\\\\?\\unix{self.inf} {nuovo}",
            f"wineserver -w {nuovo}", f"sync -f {nuovo}", f"sync vede {nuovo}"]

    def avviso_prefisso_nuovo(self):
        return (f"prefisso di Wine nuovo in {self.prefisso} (qualche minuto, "
                f"registro in {self.prefisso}.log)\n")

    def letto(self):
        return self.chiamate.read_text().splitlines() if self.chiamate.exists() else []

    def test_un_prefisso_nuovo_si_fa_accanto_e_si_sposta_intero(self):
        esito = self.avvio()
        self.assertEqual(esito.returncode, 0, esito.stderr)
        self.assertIn(f"prefisso di Wine nuovo in {self.prefisso}", esito.stderr)
        self.assertEqual(esito.stdout, "")
        self.assertTrue((self.prefisso / "drive_c/windows/syswow64/kernel32.dll").is_file())
        self.assertFalse(pathlib.Path(f"{self.prefisso}.nuovo").exists())
        self.assertEqual(self.letto(), [
            f"wine64 wineboot {self.prefisso}.nuovo",
            f"wineserver -w {self.prefisso}.nuovo",
            f"sync -f {self.prefisso}.nuovo",
            # Prima dello spostamento: c'e' solo il nuovo.
            f"sync vede {self.prefisso}.nuovo",
            f"wineserver -p {self.prefisso}",
            f"wine64 wineboot {self.prefisso}"])
        # Il secondo avvio trova il prefisso fatto.
        esito = self.avvio()
        self.assertEqual(esito.returncode, 0, esito.stderr)
        self.assertEqual(esito.stdout, "")

    def test_il_comando_ha_uscite_e_stato_e_poi_wine_si_ferma(self):
        esito = self.avvio("sh", "-c", "echo dal comando; echo errore >&2; exit 3")
        self.assertEqual(esito.returncode, 3)
        # Le uscite sono solo quelle del comando; l'avviso del prefisso
        # nuovo e' sullo standard error, prima.
        self.assertEqual(esito.stdout, "dal comando\n")
        self.assertEqual(esito.stderr, self.avviso_prefisso_nuovo() + "errore\n")
        self.assertEqual(self.letto()[-1], f"wineserver -k {self.prefisso}")

    def test_cio_che_non_va_si_dice_e_non_si_tocca(self):
        """Ogni caso: variabili, che cosa c'e' prima, motivo atteso; il
        prefisso che c'era resta com'era, e nessun prefisso nuovo resta a
        meta' al suo posto."""
        Caso = collections.namedtuple("Caso", "nome variabili gia_li stato motivo")
        casi = [
            Caso("senza WINEPREFIX", {"WINEPREFIX": None}, None, 2, "manca WINEPREFIX"),
            Caso("WINEPREFIX relativo", {"WINEPREFIX": "wine"}, None, 2,
                 "non e' un percorso assoluto"),
            Caso("un prefisso non intero", {}, "drive_c/windows/system32/kernel32.dll", 1,
                 "non e' un prefisso di Wine intero"),
            Caso("wineboot che fallisce", {"GUASTO": "1"}, None, 1,
                 "err:wineboot: guasto finto"),
            Caso("Wine senza i programmi a 32 bit", {"SYSWOW64": "0"}, None, 1,
                 "manca drive_c/windows/syswow64/kernel32.dll"),
        ]
        for nome, variabili, gia_li, stato, motivo in casi:
            with self.subTest(nome):
                if gia_li:
                    (self.prefisso / gia_li).parent.mkdir(parents=True)
                    (self.prefisso / gia_li).write_text("dll\n")
                esito = self.avvio(**variabili)
                self.assertEqual(esito.returncode, stato, esito.stderr)
                self.assertIn(motivo, esito.stderr)
                if gia_li:
                    self.assertEqual([p for p in self.prefisso.rglob("*") if p.is_file()],
                                     [self.prefisso / gia_li])
                else:
                    self.assertFalse(self.prefisso.exists())
                self.assertEqual(sorted(p.name for p in self.prefisso.parent.iterdir()
                                        if not p.name.startswith("wine")), [])
                subprocess.run(["rm", "-rf", "--", self.prefisso.parent], check=True)
                self.prefisso.parent.mkdir()

    def test_con_la_barra_finale_i_file_stanno_accanto(self):
        esito = self.avvio(WINEPREFIX=f"{self.prefisso}//")
        self.assertEqual(esito.returncode, 0, esito.stderr)
        self.assertTrue(pathlib.Path(f"{self.prefisso}.blocco").exists())
        self.assertFalse((self.prefisso / ".blocco").exists())

    def test_il_blocco_e_solo_di_chi_lo_possiede(self):
        """Il blocco si fa 0600, e uno nostro lasciato piu' aperto torna
        0600: un altro utente non lo apre, nemmeno in lettura, e non puo'
        tenerlo.  Uno di un altro utente si rifiuta in una riga che lo
        nomina, senza toccarlo."""
        blocco = pathlib.Path(f"{self.prefisso}.blocco")
        # Deve fermare l'altro utente il blocco, non le cartelle.
        for cartella in (self.fuori, self.prefisso.parent):
            cartella.chmod(0o755)
        for nome, modo, proprietario in aiuti.BLOCCHI_TROVATI:
            with self.subTest(nome):
                aiuti.blocco_trovato(self, blocco, modo, proprietario)
                esito = self.avvio()
                if proprietario:
                    self.assertEqual(esito.returncode, 1, esito.stderr)
                    self.assertEqual(len(esito.stderr.strip().splitlines()), 1, esito.stderr)
                    self.assertIn(f"il blocco {blocco} non e' di questo utente", esito.stderr)
                    self.assertEqual((blocco.stat().st_mode & 0o777, blocco.stat().st_uid),
                                     (modo, proprietario))
                    continue
                self.assertEqual(esito.returncode, 0, esito.stderr)
                self.assertEqual(blocco.stat().st_mode & 0o777, 0o600)
                if os.geteuid() == 0:
                    self.assertEqual(aiuti.errore_aprendo_come(blocco), errno.EACCES)

    def test_la_parte_a_32_bit_si_completa_dopo(self):
        """Dove i programmi a 32 bit non girano, la parte a 64 bit, fatta
        da sola, resta in PREFISSO.nuovo con il suo segno; l'avvio dopo
        la completa con Wow64Install e sposta il prefisso, senza le DLL che
        la sezione non ha installato ne' il segno."""
        nuovo = pathlib.Path(f"{self.prefisso}.nuovo")
        esito = self.avvio("--parte-a-64-bit", SYSWOW64="0")
        self.assertEqual(esito.returncode, 0, esito.stderr)
        self.assertFalse(self.prefisso.exists())
        self.assertEqual((nuovo / ".parte-a-64-bit").read_text(), "32\n")
        self.assertEqual(sorted(p.name for p in (nuovo / "drive_c/windows/syswow64").iterdir()),
                         sorted(DLL32))
        self.assertEqual(self.letto(), [
            f"wine64 wineboot {nuovo}", f"wineserver -w {nuovo}", f"sync -f {nuovo}",
            f"sync vede {nuovo}"])
        # Ripetuta, con la parte a 32 bit ancora da fare, non fa nulla: qui
        # i programmi a 32 bit non girano.
        self.chiamate.unlink()
        esito = self.avvio("--parte-a-64-bit", SYSWOW64="0", WOW64="0")
        self.assertEqual((esito.returncode, esito.stdout, esito.stderr),
                         (0, "", self.avviso_prefisso_nuovo()))
        self.assertEqual(self.letto(), [])
        esito = self.avvio(SYSWOW64="0")
        self.assertEqual(esito.returncode, 0, esito.stderr)
        self.assertEqual(self.letto(), self.parte_a_32_bit(nuovo) + [
            f"wineserver -p {self.prefisso}", f"wine64 wineboot {self.prefisso}"])
        windows = self.prefisso / "drive_c/windows"
        self.assertEqual(sorted(p.name for p in (windows / "syswow64").iterdir()),
                         ["kernel32.dll", "user32.dll"])
        self.assertFalse((self.prefisso / ".parte-a-64-bit").exists())
        # Con il prefisso fatto, la parte a 64 bit non fa nulla, e non avvia
        # Wine.
        self.chiamate.unlink()
        esito = self.avvio("--parte-a-64-bit", SYSWOW64="0")
        self.assertEqual((esito.returncode, esito.stdout, esito.stderr), (0, "", ""))
        self.assertEqual(self.letto(), [])

    def test_la_parte_a_32_bit_che_non_riesce_non_sposta_nulla(self):
        """Ogni caso: Wow64Install finto, motivo; il prefisso nuovo resta
        accanto, con il segno, e l'avvio dopo lo riprova."""
        nuovo = pathlib.Path(f"{self.prefisso}.nuovo")
        for nome, wow64, motivo in (
                ("Wow64Install che fallisce", "0", "wine rundll32 Wow64Install: stato 53"),
                ("Wow64Install che non installa kernel32.dll", "niente",
                 "manca drive_c/windows/syswow64/kernel32.dll")):
            with self.subTest(nome):
                self.assertEqual(self.avvio("--parte-a-64-bit", SYSWOW64="0").returncode, 0)
                esito = self.avvio(SYSWOW64="0", WOW64=wow64)
                self.assertEqual(esito.returncode, 1, esito.stderr)
                self.assertIn(motivo, esito.stderr)
                self.assertFalse(self.prefisso.exists())
                self.assertEqual((nuovo / ".parte-a-64-bit").read_text(), "32\n")
                subprocess.run(["rm", "-rf", "--", nuovo], check=True)

    def test_dove_i_32_bit_girano_la_parte_a_64_bit_fa_tutto(self):
        nuovo = pathlib.Path(f"{self.prefisso}.nuovo")
        esito = self.avvio("--parte-a-64-bit")
        self.assertEqual(esito.returncode, 0, esito.stderr)
        self.assertEqual((nuovo / ".parte-a-64-bit").read_text(), "\n")
        self.assertEqual(self.avvio().returncode, 0)
        self.assertNotIn("wine rundll32", " ".join(self.letto()))
        self.assertEqual(sorted(p.name for p in
                                (self.prefisso / "drive_c/windows/syswow64").iterdir()),
                         ["kernel32.dll"])

    def test_senza_32_bit_la_parte_a_64_bit_e_quella_di_chi_li_rifiuta(self):
        """Il wineboot finto esegue il wine accanto, come il vero; sotto
        senza_32_bit.sh non ci riesce, e la parte a 64 bit lascia all'avvio
        dopo la parte a 32 bit, come dove il kernel rifiuta i 32 bit."""
        nuovo = pathlib.Path(f"{self.prefisso}.nuovo")
        Caso = collections.namedtuple("Caso", "nome davanti segno chiamate_di_wine")
        for caso in (Caso("wine che gira", (), "\n", ["wine wineboot " + str(nuovo)]),
                     Caso("wine coperto", (SENZA_32_BIT, self.wine), "32\n", [])):
            with self.subTest(caso.nome):
                if caso.davanti:
                    salta_senza_spazio(self, CHI_ESEGUE[0])
                subprocess.run(["rm", "-rf", "--", nuovo, self.chiamate], check=True)
                esito = self.avvio("--parte-a-64-bit", davanti=caso.davanti,
                                   SYSWOW64="caricatore", WOW64="niente")
                self.assertEqual(esito.returncode, 0, esito.stderr)
                self.assertEqual((nuovo / ".parte-a-64-bit").read_text(), caso.segno)
                self.assertEqual([riga for riga in self.letto() if riga.startswith("wine ")],
                                 caso.chiamate_di_wine)

    def test_solo_il_prefisso_e_wine_non_si_avvia(self):
        """Con --solo-prefisso la parte a 32 bit si completa e il prefisso
        si sposta, senza avviare Wine; con il prefisso fatto non si fa
        nulla."""
        nuovo = pathlib.Path(f"{self.prefisso}.nuovo")
        self.assertEqual(self.avvio("--parte-a-64-bit", SYSWOW64="0").returncode, 0)
        self.chiamate.unlink()
        esito = self.avvio("--solo-prefisso", SYSWOW64="0")
        self.assertEqual(esito.returncode, 0, esito.stderr)
        self.assertEqual(self.letto(), self.parte_a_32_bit(nuovo))
        self.assertTrue((self.prefisso / "drive_c/windows/syswow64/kernel32.dll").is_file())
        self.chiamate.unlink()
        esito = self.avvio("--solo-prefisso", SYSWOW64="0")
        self.assertEqual((esito.returncode, esito.stdout, esito.stderr), (0, "", ""))
        self.assertEqual(self.letto(), [])

    def test_le_opzioni_che_fanno_solo_il_prefisso_non_vogliono_comandi(self):
        for nome, argomenti, bit in (("a 64 bit", ["--parte-a-64-bit"], "64"),
                                     ("con un comando", ["--parte-a-64-bit", "true"], "32"),
                                     ("solo il prefisso, con un comando",
                                      ["--solo-prefisso", "true"], "32")):
            with self.subTest(nome):
                esito = self.avvio(*argomenti, bit=bit)
                self.assertEqual(esito.returncode, 2)
                self.assertIn("uso:", esito.stderr)
                self.assertFalse(self.chiamate.exists())

    def test_senza_wine_a_32_bit_lo_dice_con_il_pacchetto(self):
        """La parte a 64 bit vuole le DLL di Wine a 32 bit, quella a 32 bit
        il caricatore."""
        for nome, manca, argomenti in (
                ("le DLL", self.dll32 / "kernel32.dll", ["--parte-a-64-bit"]),
                ("il caricatore", self.wine / "wine", [])):
            with self.subTest(nome):
                if not argomenti:
                    self.assertEqual(self.avvio("--parte-a-64-bit", SYSWOW64="0").returncode, 0)
                manca.rename(f"{manca}.via")
                esito = self.avvio(*argomenti, SYSWOW64="0")
                pathlib.Path(f"{manca}.via").rename(manca)
                self.assertEqual(esito.returncode, 1)
                self.assertIn(f"manca {manca}, per la parte a 32 bit del prefisso "
                              "(pacchetto wine32:i386)", esito.stderr)
                self.assertFalse(self.prefisso.exists())

    def test_le_misure_che_non_si_scrivono_non_fermano_wine(self):
        esito = self.avvio("true", ORDINA_MISURE=str(self.fuori / "non-ce"))
        self.assertEqual(esito.returncode, 0, esito.stderr)
        self.assertEqual(esito.stderr, self.avviso_prefisso_nuovo())

    def test_a_64_bit_basta_system32(self):
        esito = self.avvio(bit="64", SYSWOW64="0")
        self.assertEqual(esito.returncode, 0, esito.stderr)
        self.assertTrue((self.prefisso / "drive_c/windows/system32/kernel32.dll").is_file())

    def test_senza_wine64_lo_dice_con_il_pacchetto(self):
        esito = self.avvio(cartella_wine=self.fuori / "vuota")
        self.assertEqual(esito.returncode, 1)
        self.assertIn(f"manca {self.fuori / 'vuota'}/wine64 (pacchetto wine64)", esito.stderr)

    def test_un_prefisso_lasciato_a_meta_si_rifa(self):
        nuovo = pathlib.Path(f"{self.prefisso}.nuovo")
        (nuovo / "drive_c").mkdir(parents=True)
        (nuovo / "drive_c" / "a-meta").write_text("\n")
        esito = self.avvio()
        self.assertEqual(esito.returncode, 0, esito.stderr)
        self.assertFalse(nuovo.exists())
        self.assertFalse((self.prefisso / "drive_c" / "a-meta").exists())

    def test_un_secondo_avvio_aspetta_il_primo(self):
        with open(f"{self.prefisso}.blocco", "w") as blocco:
            fcntl.flock(blocco, fcntl.LOCK_EX)
            secondo = subprocess.Popen(
                [AVVIO, self.wine, "32", "echo", "partito"], env=self.ambiente(),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True)
            self.addCleanup(secondo.kill)
            self.assertIn(f"aspetto chi sta usando il prefisso {self.prefisso}",
                          riga_entro(secondo.stderr))
            self.assertIsNone(secondo.poll())
            self.assertEqual(self.letto(), [])
        uscita, _ = secondo.communicate(timeout=ATTESA_MASSIMA)
        self.assertEqual(secondo.returncode, 0)
        self.assertTrue(uscita.endswith("partito\n"), uscita)


class SenzaTrentaDueBit(unittest.TestCase):
    """senza_32_bit.sh: dentro, i programmi a 32 bit della cartella di Wine
    e ogni wine nel PATH non si eseguono ne' si leggono, il resto si'; chi
    lo esegue resta se stesso, con il suo gruppo, e fuori nulla cambia.
    Dove bwrap manca o non fa lo spazio dei nomi, una riga e nessun
    comando."""

    def cartella_di_wine(self):
        """Una cartella di Wine finta, con un ELF a 32 bit e uno a 64, solo
        nell'intestazione, e una cartella da mettere nel PATH con un wine:
        (cartella, cartella di Wine, cartella nel PATH, file con il loro
        contenuto)."""
        cartella = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        cartella.chmod(0o755)
        wine, nel_path = cartella / "wine", cartella / "path"
        wine.mkdir()
        nel_path.mkdir()
        file = {wine / "wine": b"\x7fELF\x01 a 32 bit",
                wine / "wineserver32": b"\x7fELF\x01 a 32 bit",
                wine / "wine64": b"\x7fELF\x02 a 64 bit",
                nel_path / "wine": b"#!/bin/sh\n"}
        for percorso, contenuto in file.items():
            percorso.write_bytes(contenuto)
            percorso.chmod(0o755)
        return cartella, wine, nel_path, file

    def test_copre_il_caricatore_e_lascia_il_resto(self):
        """Ogni caso e' chi lo esegue; i file che fa sono suoi e del suo
        gruppo, e un gruppo in piu' gli apre ancora la cartella che apre a
        lui solo."""
        for chi in CHI_ESEGUE:
            with self.subTest(chi.nome):
                if chi.utente is not None and os.geteuid() != 0:
                    self.skipTest("serve root per eseguirla come un altro utente")
                salta_senza_spazio(self, chi)
                cartella, wine, nel_path, file = self.cartella_di_wine()
                lavoro = cartella / "lavoro"
                lavoro.mkdir()
                if chi.gruppi_in_piu:
                    os.chown(lavoro, 0, chi.gruppi_in_piu[0])
                    lavoro.chmod(0o770)
                elif chi.utente is not None:
                    os.chown(lavoro, chi.utente, chi.gruppo)
                utente = os.geteuid() if chi.utente is None else chi.utente
                gruppo = os.getegid() if chi.gruppo is None else chi.gruppo
                leggi = "; ".join(f"printf '%s:' $(wc -c < {percorso})" for percorso in file)
                esito = subprocess.run(
                    [SENZA_32_BIT, wine, "sh", "-c",
                     f"{leggi}; echo \"${{WINELOADER-nessuno}}\"; id -u; id -g; touch fatto"],
                    cwd=lavoro, capture_output=True, text=True, check=False,
                    timeout=ATTESA_MASSIMA, **chi.come(),
                    env={"PATH": f"{nel_path}{os.pathsep}{os.environ['PATH']}",
                         "WINELOADER": str(wine / "wine")})
                self.assertEqual(esito.returncode, 0, esito.stderr)
                grandezze = ":".join(str(len(contenuto)) for contenuto in file.values())
                self.assertEqual(esito.stdout.splitlines(), [
                    f"0:0:{len(file[wine / 'wine64'])}:0:nessuno", str(utente), str(gruppo)])
                fatto = (lavoro / "fatto").stat()
                self.assertEqual((fatto.st_uid, fatto.st_gid), (utente, gruppo))
                self.assertEqual(":".join(str(p.stat().st_size) for p in file), grandezze)

    def test_copre_il_wine_di_ogni_cartella_del_path(self):
        """Ogni caso e' un PATH, dove la cartella di lavoro ha un wine, e
        un'altra cartella nomina un wine che e' un collegamento a un file
        altrove: ogni wine che il PATH nomina e' coperto, e fuori resta
        com'era."""
        salta_senza_spazio(self, CHI_ESEGUE[0])
        cartella, wine, nel_path, _ = self.cartella_di_wine()
        lavoro = cartella / "lavoro"
        (lavoro / "relativa").mkdir(parents=True)
        (cartella / "collegata").mkdir()
        vero = cartella / "altrove" / "wine-vero"
        vero.parent.mkdir()
        for percorso in (lavoro / "wine", lavoro / "relativa" / "wine", vero):
            percorso.write_bytes(b"#!/bin/sh\n")
            percorso.chmod(0o755)
        (cartella / "collegata" / "wine").symlink_to(vero)
        di_qui = os.environ["PATH"]
        for caso in PATH_DA_COPRIRE:
            with self.subTest(caso.nome):
                path = caso.path.format(qui=di_qui, collegata=cartella / "collegata")
                esito = subprocess.run(
                    [SENZA_32_BIT, wine, "sh", "-c", 'wc -c < "$0"', caso.wine.format(
                        lavoro=lavoro, collegata=cartella / "collegata")],
                    cwd=lavoro, capture_output=True, text=True, check=False,
                    timeout=ATTESA_MASSIMA, env={"PATH": path})
                self.assertEqual((esito.returncode, esito.stdout.strip()), (0, "0"),
                                 esito.stderr)
                self.assertEqual(vero.read_bytes(), b"#!/bin/sh\n")
                self.assertEqual((lavoro / "wine").read_bytes(), b"#!/bin/sh\n")

    def test_senza_spazio_dei_nomi_una_riga_e_nessun_comando(self):
        """Ogni caso: un bwrap finto davanti nel PATH (None: nessun bwrap),
        il motivo atteso nella riga; il comando non gira, e lo stato e' 125,
        diverso da quello di un comando che fallisce, che passa intatto."""
        cartella, wine, _, _ = self.cartella_di_wine()
        for caso in SENZA_SPAZIO:
            with self.subTest(caso.nome):
                finti = cartella / "finti"
                subprocess.run(["rm", "-rf", "--", finti], check=True)
                finti.mkdir()
                if caso.bwrap is None:
                    # Solo i programmi che servono, senza bwrap.
                    for nome in ("od", "tr", "realpath", "touch"):
                        (finti / nome).symlink_to(shutil.which(nome))
                    path = str(finti)
                else:
                    (finti / "bwrap").write_text(caso.bwrap)
                    (finti / "bwrap").chmod(0o755)
                    path = f"{finti}{os.pathsep}{os.environ['PATH']}"
                esito = subprocess.run(
                    [SENZA_32_BIT, wine, "touch", cartella / "fatto"],
                    capture_output=True, text=True, check=False,
                    timeout=ATTESA_MASSIMA, env={"PATH": path})
                self.assertEqual(esito.returncode, 125, esito.stderr)
                self.assertEqual(len(esito.stderr.splitlines()), 1, esito.stderr)
                self.assertIn(caso.motivo, esito.stderr)
                self.assertFalse((cartella / "fatto").exists())
        with self.subTest("un comando che fallisce"):
            salta_senza_spazio(self, CHI_ESEGUE[0])
            esito = subprocess.run(
                [SENZA_32_BIT, wine, "sh", "-c", "echo dal comando >&2; exit 1"],
                capture_output=True, text=True, check=False, timeout=ATTESA_MASSIMA)
            self.assertEqual((esito.returncode, esito.stderr), (1, "dal comando\n"))

    def test_un_wine_rotto_non_si_copre(self):
        """Un wine che e' un collegamento rotto non si copre: bwrap farebbe
        il file che manca, fuori."""
        salta_senza_spazio(self, CHI_ESEGUE[0])
        cartella, wine, _, _ = self.cartella_di_wine()
        manca = cartella / "manca"
        (wine / "wine").unlink()
        (wine / "wine").symlink_to(manca)
        esito = subprocess.run([SENZA_32_BIT, wine, "true"], capture_output=True, text=True,
                               timeout=ATTESA_MASSIMA, check=False)
        self.assertEqual(esito.returncode, 0, esito.stderr)
        self.assertFalse(os.path.lexists(manca), "fatto il file che mancava")

    def test_nessun_passo_dentro_da_fuori(self):
        """Non c'e' un passo da eseguire gia' dentro: --dentro e' una
        cartella che non c'e', e fuori nulla si copre."""
        cartella, wine, _, _ = self.cartella_di_wine()
        esito = subprocess.run(
            [SENZA_32_BIT, "--dentro", "0", "0", wine, "true"],
            capture_output=True, text=True, check=False, timeout=ATTESA_MASSIMA)
        self.assertEqual(esito.returncode, 2)
        self.assertEqual(esito.stderr, f"{SENZA_32_BIT}: --dentro non e' una cartella\n")
        self.assertEqual((wine / "wine").read_bytes(), b"\x7fELF\x01 a 32 bit")


if __name__ == "__main__":
    aiuti.principale()

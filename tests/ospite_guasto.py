"""Un sistema ospite a se', in una sua cartella, il cui agente viene ucciso
mentre esegue un comando: chi aspetta il comando deve saperlo subito, con
la causa e la fine della console dell'ospite, e qemu non deve restare.

Uso: ospite_guasto.py CARTELLA CONDIVISA ATTESA

ATTESA e' quanto il cliente aspetta ciascun comando, meno del limite che
ctest da' alla prova.
"""

import pathlib
import subprocess
import sys
import time
import unittest

OSPITE = pathlib.Path(__file__).resolve().parent / "ospite" / "ospite.py"
sys.path.insert(0, str(OSPITE.parent))
import vita  # noqa: E402
from libreria import comune  # noqa: E402


class AgenteUcciso(unittest.TestCase):
    cartella = condivisa = attesa = None

    def comando(self, azione, *argomenti, **opzioni):
        if azione != "arresta":
            argomenti = ("--attesa", self.attesa) + argomenti
        return subprocess.run([sys.executable, OSPITE, azione, *argomenti],
                              capture_output=True, text=True, check=False,
                              **opzioni)

    def test_chi_aspetta_lo_sa_subito(self):
        avvio = self.comando("avvia", self.cartella, self.condivisa)
        self.addCleanup(self.comando, "arresta", self.cartella)
        self.assertEqual(avvio.returncode, 0, avvio.stderr)

        inizio = time.monotonic()
        # Il genitore del comando e' l'agente; dopo, il comando aspetterebbe
        # per sempre.
        esito = self.comando("esegui", self.cartella, "sh", "-c",
                             "kill -9 $PPID; exec sleep 3600",
                             cwd=self.condivisa, stdin=subprocess.DEVNULL)
        durata = time.monotonic() - inizio
        print(f"guasto visto in {durata:.1f} s", flush=True)
        self.assertNotEqual(esito.returncode, 0)
        self.assertIn("ospite: l'ospite ha chiuso la porta", esito.stderr)
        self.assertIn("console.log", esito.stderr)
        self.assertIn("init-ordina: l'agente e' finito", esito.stderr)
        self.assertIsNone(vita.qemu_di(pathlib.Path(self.cartella)),
                          "qemu e' rimasto")


if __name__ == "__main__":
    def imposta(argomenti):
        AgenteUcciso.cartella, AgenteUcciso.condivisa, AgenteUcciso.attesa = argomenti
    comune.principale(imposta)

"""L'esempio della guida (LEGGIMI.md, "A mano") si esegue come lo darebbe
chi la legge, dalla cartella della build, e scrive proprio quello che la
guida mostra subito dopo.  La guida parla di una build sotto build/ delle
sorgenti; per una build altrove (bench/costo_ospite.py) ../.. diventa il
percorso delle sorgenti da quella build.  Dove la copertura dei 32 bit non si fa (uno
spazio dei nomi rifiutato), la prova risulta saltata, con il motivo.

Uso: guida.py GUIDA CARTELLA_BUILD
"""

import pathlib
import os
import re
import shlex
import signal
import subprocess
import sys
import unittest

import aiuti

# Quanto dura l'esempio a riposo, per il fattore dell'ospite (aiuti.attesa:
# ctest da' 10 o piu'; a mano, ORDINA_FATTORE_ATTESE=10): un ospite, e la
# parte a 64 bit del prefisso se manca.
ATTESA = 60
COPERTURA = pathlib.Path(__file__).resolve().parent.parent / "wine" / "senza_32_bit.sh"


def esempio(guida):
    """I comandi e l'uscita mostrata, i primi due blocchi di "A mano"."""
    testo = pathlib.Path(guida).read_text(encoding="utf-8")
    sezione = testo.split("\n## A mano\n", 1)[1].split("\n## ", 1)[0]
    blocchi = re.findall(r"^```(\w*)\n(.*?)^```$", sezione, re.M | re.S)
    if len(blocchi) < 2 or blocchi[0][0] != "sh":
        raise AssertionError(f"{guida}: in 'A mano' mancano i comandi e la loro uscita")
    return blocchi[0][1], blocchi[1][1]


class Guida(unittest.TestCase):
    guida = cartella = None

    def test_l_esempio_a_mano_da_quanto_mostrato(self):
        comandi, mostrato = esempio(self.guida)
        sorgenti = pathlib.Path(self.guida).resolve().parent.parent
        relativo = os.path.relpath(sorgenti, pathlib.Path(self.cartella).resolve())
        if relativo != os.path.join("..", ".."):
            comandi = comandi.replace("../..", shlex.quote(relativo))
        prova = subprocess.run([COPERTURA, "/usr/lib/wine", "true"], capture_output=True,
                               text=True, check=False)
        if prova.returncode != 0:
            self.skipTest(f"la copertura dei 32 bit non si fa qui: {prova.stderr.strip()}")
        # In una sessione sua: allo scadere si ferma anche l'ospite, che
        # muore con ospite.py.
        with subprocess.Popen(["sh", "-e", "-c", comandi], cwd=self.cartella,
                              env=aiuti.ambiente_senza_wine(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, start_new_session=True) as processo:
            try:
                uscita, errori = processo.communicate(timeout=aiuti.attesa(ATTESA))
            except subprocess.TimeoutExpired:
                os.killpg(processo.pid, signal.SIGKILL)
                processo.wait()
                self.fail(f"l'esempio non e' finito in {aiuti.attesa(ATTESA):g} s")
        self.assertEqual(processo.returncode, 0, errori.decode(errors="replace"))
        uscita = uscita.decode().replace("\r\n", "\n")
        self.assertEqual([riga.rstrip() for riga in uscita.splitlines()],
                         [riga.rstrip() for riga in mostrato.splitlines()])


def imposta(argomenti):
    Guida.guida, Guida.cartella = argomenti


if __name__ == "__main__":
    aiuti.principale(imposta)

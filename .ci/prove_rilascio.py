"""Prove di rilascio_a_parte.py, qui accanto, con un rilascio finto: un
comando di shell che lascia processi in una sessione sua, con un ambiente
suo (env -i), sordi a SIGTERM, o un wineserver finto che resta acceso
finche' -k non lo ferma.  Ogni caso controlla lo stato e che del rilascio
non resti acceso nulla; il limite dell'attesa lo da' il caso, perche' un
processo sordo muoia presto.

Uso: prove_rilascio.py [opzioni di unittest]
"""

import dataclasses
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

QUI = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(QUI.parent / "tests"))
from libreria import comune  # noqa: E402
CONTROLLORE = QUI / "rilascio_a_parte.py"
# Quanto una prova aspetta un rilascio finto oltre il suo limite prima di
# dirlo bloccato: nessun caso ci arriva se il controllore funziona.
TOLLERANZA = 30

# Resta acceso, come wineserver -p, in una sessione sua, finche' -k per lo
# stesso WINEPREFIX non lo ferma; lo scrive in ordine.  -p torna quando
# tiene aperto il tubo: cio' che -k vi scrive dopo non si perde.
WINESERVER_FINTO = r"""#!/bin/sh
tubo="$WINEPREFIX/ferma"
case "$1" in
-p)
  mkfifo "$tubo" || exit 1
  setsid sh -c 'exec 3<>"$1"; : >"$1.aperto"; read riga <&3
                echo "wineserver: fermato da -k" >>ordine' sh "$tubo" &
  ascoltatore=$!
  until [ -e "$tubo.aperto" ]; do
    if ! kill -0 "$ascoltatore" 2>/dev/null; then
      echo "wineserver finto -p: il tubo $tubo non si apre" >&2
      exit 1
    fi
    sleep 0.01
  done
  ;;
-k)
  [ -p "$tubo" ] || exit 0
  echo ferma 1<>"$tubo"
  for _ in $(seq 300); do
    grep -qs "fermato da -k" ordine && exit 0
    sleep 0.05
  done
  exit 1
  ;;
esac
"""

# Un figlio in una sessione sua, con un ambiente vuoto, sordo a SIGTERM.
SORDO = """env -i setsid sh -c 'trap "" TERM; sleep 600' &"""
# Il rilascio finto scrive in ordine quando riceve SIGTERM.
DICE_SIGTERM = """trap 'echo "rilascio: SIGTERM" >>ordine; exit 143' TERM;"""


@dataclasses.dataclass
class Caso:
    nome: str
    rilascio: str  # lo script di sh del rilascio finto, nella sua cartella
    # Quando fermarlo: None mai, "subito" appena il controllore ha avviato
    # unshare, "avviato" quando il rilascio crea il file avviato.
    ferma: str | None
    esito: int
    ordine: tuple = ()  # le righe attese del file ordine
    limite: float = 2


CASI = [
    Caso("riuscito", "exit 0", None, 0),
    Caso("fallito", "exit 3", None, 3),
    # Il rilascio e' finito bene, ma un suo figlio resta: ucciso, e il
    # rilascio non e' riuscito.
    Caso("figlio_senza_ambiente_rimasto", f"{SORDO} exit 0", None, 1),
    Caso("fermato", f"{DICE_SIGTERM} touch avviato; sleep 600 & wait", "avviato", 143,
         ("rilascio: SIGTERM",)),
    Caso("fermato_con_figlio_sordo", f"{DICE_SIGTERM} {SORDO} touch avviato; sleep 600 & wait",
         "avviato", 143, ("rilascio: SIGTERM",)),
    # Un SIGTERM che arriva prima che l'init del namespace sia pronto non si
    # perde: il rilascio finisce per SIGTERM, non ucciso al limite (137).
    Caso("fermato_subito", "sleep 600 & wait", "subito", 143, limite=20),
    # Il wineserver del rilascio resta acceso: lo si ferma con -k, prima di
    # fermare il rilascio, non lo si aspetta fino al limite per ucciderlo.
    # Il caso guarda l'ordine, non il tempo: il limite, che e' anche quello
    # di -k, e' largo per una macchina carica.
    Caso("wineserver_persistente",
         f"{DICE_SIGTERM} WINEPREFIX=$PWD/build/wine ./wineserver -p; touch avviato; "
         "sleep 600 & wait", "avviato", 143,
         ("wineserver: fermato da -k", "rilascio: SIGTERM"), limite=20),
]


def namespace_rifiutato():
    """Il motivo per cui unshare non fa un namespace dei PID, o None."""
    try:
        esito = subprocess.run(["unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
                                "true"], capture_output=True, text=True, check=False)
    except OSError as errore:
        return f"unshare: {errore}"
    return esito.stderr.strip() or f"stato {esito.returncode}" if esito.returncode else None


RIFIUTO = namespace_rifiutato()


@unittest.skipIf(RIFIUTO, f"nessun namespace dei PID: {RIFIUTO}")
class RilascioAParte(unittest.TestCase):

    def cartella(self):
        cartella = pathlib.Path(tempfile.mkdtemp(prefix="prove-rilascio-")).resolve()
        self.addCleanup(shutil.rmtree, cartella)
        self.addCleanup(comune.uccidi_accesi_in, cartella)
        wineserver = cartella / "wineserver"
        wineserver.write_text(WINESERVER_FINTO)
        wineserver.chmod(0o755)
        (cartella / "build/wine").mkdir(parents=True)
        return cartella

    def aspetta_file(self, file, processo):
        while not file.exists():
            if processo.poll() is not None:
                self.fail(f"il controllore e' finito ({processo.returncode}) prima di {file.name}")
            time.sleep(0.05)

    def esegui(self, caso):
        cartella = self.cartella()
        # In un file, non in un tubo: un processo rimasto non lo tiene aperto
        # per chi legge.
        with open(cartella / "uscita", "wb") as uscita:
            processo = subprocess.Popen(
                [sys.executable, CONTROLLORE, "--build", cartella / "build", "--limite",
                 str(caso.limite), "--wineserver", cartella / "wineserver", "--",
                 "sh", "-c", caso.rilascio], cwd=cartella, stdin=subprocess.DEVNULL,
                stdout=uscita, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: processo.poll() is None and processo.kill())
        if caso.ferma == "avviato":
            self.aspetta_file(cartella / "avviato", processo)
        elif caso.ferma == "subito":
            figli = pathlib.Path(f"/proc/{processo.pid}/task/{processo.pid}/children")
            while processo.poll() is None and not figli.read_text().split():
                time.sleep(0.001)
        if caso.ferma:
            processo.send_signal(signal.SIGTERM)
        try:
            processo.wait(timeout=caso.limite + TOLLERANZA)
        except subprocess.TimeoutExpired:
            self.fail(f"il controllore non e' finito {TOLLERANZA} s dopo il suo limite")
        rimasti = comune.accesi_in(cartella)
        uscita = (cartella / "uscita").read_text(errors="replace")
        ordine = (cartella / "ordine").read_text() if (cartella / "ordine").exists() else ""
        return processo.returncode, uscita, rimasti, tuple(ordine.splitlines())

    def test_casi(self):
        for caso in CASI:
            with self.subTest(caso.nome):
                esito, uscita, rimasti, ordine = self.esegui(caso)
                self.assertEqual(rimasti, {}, f"rimasti accesi; il controllore ha scritto:\n{uscita}")
                self.assertEqual(esito, caso.esito, uscita)
                self.assertEqual(ordine, caso.ordine, uscita)

    def test_uccisi_nominati(self):
        esito, uscita, _, _ = self.esegui(Caso("nominati", f"{SORDO} exit 0", None, 1))
        self.assertEqual(esito, 1)
        self.assertIn("ancora accesi dopo 2.0 s", uscita)
        self.assertIn("sleep 600", uscita)


class Limite(unittest.TestCase):
    """Il limite segue la lentezza delle build del rilascio: la fermata
    dell'ospite al fattore dell'ospite per quella lentezza."""

    def test_lentezza_dalla_cache(self):
        sys.path.insert(0, str(QUI))
        import rilascio_a_parte  # pylint: disable=import-outside-toplevel
        cartella = pathlib.Path(tempfile.mkdtemp(prefix="prove-rilascio-"))
        self.addCleanup(shutil.rmtree, cartella)
        for nome, riga in (("uno", "ORDINA_LENTEZZA:STRING=1"),
                           ("tre", "ORDINA_LENTEZZA:STRING=3"),
                           ("senza", "CMAKE_BUILD_TYPE:STRING=Release")):
            (cartella / nome).mkdir()
            (cartella / nome / "CMakeCache.txt").write_text(f"# cache\n{riga}\n")
        margine = rilascio_a_parte.MARGINE
        # La fermata di un ospite e' 102 s a riposo (agente.Attese), per la
        # lentezza della configurazione; piu' il margine.
        for builds, limite in ((["uno", "tre", "senza", "nessuna"], 3 * 102 + margine),
                               (["uno", "senza", "nessuna"], 102 + margine),
                               ([], 102 + margine)):
            with self.subTest(builds=builds):
                self.assertEqual(rilascio_a_parte.limite_di([cartella / b for b in builds]),
                                 limite)


if __name__ == "__main__":
    unittest.main()

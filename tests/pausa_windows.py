"""La pausa del programma per Windows avvia soltanto il cmd.exe della
cartella di sistema, qualunque cosa dica COMSPEC e qualunque cmd.exe ci sia
nella cartella corrente: un programma che lascia un segno, piantato li' e
dove punta COMSPEC, non deve partire mai.

Uso: pausa_windows.py CON_COMSPEC.exe PIANTATO.exe EMULATORE... PROGRAMMA.exe
"""

import pathlib
import shutil
import subprocess
import tempfile

from libreria import comune

DIALOGO = ("inserisci la dimensione del vettore\r\n"
           "inserisci elemento 1  inserisci elemento 2  inserisci elemento 3  "
           "Vettore ordinato\r\n"
           "Elemento 1  -2\r\nElemento 2  5\r\nElemento 3  5\r\n")


def percorso_windows(percorso):
    """Come Windows vede sotto Wine un file di qui: dal disco Z:."""
    return "Z:" + str(percorso).replace("/", "\\")


# Nome del caso -> argomento di con_comspec.exe (None: COMSPEC come lo
# mette Wine), in funzione della cartella corrente.
CASI = [
    ("COMSPEC come lo mette Wine", lambda cartella: None),
    ("senza COMSPEC", lambda cartella: "-"),
    ("COMSPEC su un altro programma",
     lambda cartella: "=" + percorso_windows(cartella / "altro.exe")),
    ("COMSPEC su un file che non c'e'",
     lambda cartella: "=" + percorso_windows(cartella / "manca.exe")),
]


class PausaWindows(comune.Prova):
    con_comspec = piantato = None
    emulatore = []
    programma = None

    def esegui(self, comando, cartella, ingresso=b""):
        return subprocess.run(comando, cwd=cartella, input=ingresso,
                              capture_output=True)

    def invito_di_pause(self):
        """Quanto scrive PAUSE, chiesto direttamente al cmd.exe di sistema."""
        esito = self.esegui(self.emulatore + ["cmd.exe", "/c", "PAUSE"], "/")
        self.assertEqual(esito.returncode, 0, esito.stderr)
        self.assertNotEqual(esito.stdout, b"", "PAUSE non scrive nulla")
        return esito.stdout.decode()

    def test_solo_il_cmd_di_sistema(self):
        invito = self.invito_di_pause()
        for nome, argomento in CASI:
            with self.subTest(nome), tempfile.TemporaryDirectory() as cartella:
                cartella = pathlib.Path(cartella)
                # Come chi apre lo zip in Download, dove c'e' anche un cmd.exe.
                shutil.copy(self.programma, cartella / "ordina.exe")
                shutil.copy(self.piantato, cartella / "cmd.exe")
                shutil.copy(self.piantato, cartella / "altro.exe")
                comando = self.emulatore
                if argomento(cartella) is not None:
                    comando = comando + [self.con_comspec, argomento(cartella)]
                esito = self.esegui(comando + ["ordina.exe"], cartella,
                                    b"3 5 -2 5\n")
                segni = cartella / "piantati.txt"
                self.assertFalse(
                    segni.exists(),
                    "e' partito " + (segni.read_text() if segni.exists() else ""))
                self.assertEqual(esito.stdout.decode(), DIALOGO + invito)
                self.assertEqual(esito.stderr.decode(), "")
                self.assertEqual(esito.returncode, 0)


if __name__ == "__main__":
    def imposta(argomenti):
        (PausaWindows.con_comspec, PausaWindows.piantato, *PausaWindows.emulatore,
         PausaWindows.programma) = argomenti
    comune.principale(imposta)

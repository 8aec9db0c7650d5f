"""Ospiti veri con la cartella condivisa, e il comando, in percorsi
difficili: uno spazio e una virgola, byte che non sono UTF-8, una
cartella sotto /run/user/UID, dove l'ospite tiene la cartella di Wine
dell'utente.  Il comando legge e scrive in ognuna, e l'ospite le smonta e
da' lo stato.  Dell'ambiente di chi esegue la prova arrivano al comando
solo le variabili che il cliente inoltra (quelle di Wine, TZ, ...).  Un
prefisso di Wine che c'e' gia', in un percorso difficile anche lui, il
comando lo cambia solo nella sua copia.

Uso: ospite_percorsi.py CARTELLA_OSPITE CONDIVISA [FATTORE]

FATTORE, 1 se manca, e' il fattore dei tempi dell'ospite (ospite.py
--fattore).

CONDIVISA e' una cartella in cui la prova puo' fare le sue.
"""

import errno
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

import aiuti

OSPITE = pathlib.Path(__file__).resolve().parent.parent / "ospite" / "ospite.py"

ATTESA_COMANDO = 900


class PercorsiDifficili(unittest.TestCase):
    fattore = "1"
    cartella = condivisa = None

    def ospite(self):
        """ospite.py con le attese e il fattore della prova, e la cartella
        dell'ospite: seguono le cartelle condivise e il comando."""
        return [sys.executable, OSPITE, "--attesa", str(ATTESA_COMANDO * float(self.fattore)),
                "--fattore", self.fattore, self.cartella]

    def sotto_run_user(self):
        """Una cartella nuova in /run/user/UID; /run/user e /run/user/UID
        si fanno se mancano e, se li ha fatti questa prova, si tolgono,
        quando sono vuoti: un'altra prova, da un'altra build, puo' starci
        ancora."""
        def togli_se_vuota(cartella):
            try:
                cartella.rmdir()
            except OSError as errore:
                if errore.errno != errno.ENOTEMPTY:
                    raise
        utente = pathlib.Path(f"/run/user/{os.getuid()}")
        for cartella in (utente.parent, utente):
            if not cartella.is_dir():
                try:
                    cartella.mkdir(mode=0o755 if cartella == utente.parent else 0o700)
                except OSError as errore:
                    self.skipTest(f"{cartella} non c'e', e non si fa: {errore}")
                self.addCleanup(togli_se_vuota, cartella)
        return pathlib.Path(tempfile.mkdtemp(dir=utente, prefix="ordina-"))

    def test_il_comando_legge_e_scrive_in_ogni_cartella(self):
        """Un ospite solo, con le cartelle di tutti i casi condivise: il
        comando entra in ognuna, legge e scrive."""
        # Il nome della cartella del comando, in una cartella nuova; None:
        # la cartella nuova, in /run/user/UID.
        casi = [("uno spazio e una virgola", "la mia build,x"),
                ("byte non UTF-8", os.fsdecode(b"caff\xe8")),
                ("sotto /run/user/UID", None)]
        cartelle = {}
        for nome, nome_cartella in casi:
            if nome_cartella is None:
                lavoro = nuova = self.sotto_run_user()
            else:
                nuova = pathlib.Path(tempfile.mkdtemp(dir=self.condivisa))
                lavoro = nuova / nome_cartella
                lavoro.mkdir()
            self.addCleanup(shutil.rmtree, nuova)
            (lavoro / "letto").write_text(f"da fuori, {nome}\n")
            cartelle[nome] = lavoro
        esito = subprocess.run(
            [*self.ospite(), *cartelle.values(), "--", "sh", "-c",
             'for c; do cd "$c" && cat letto && printf "da dentro" >scritto || exit; done; '
             'env | grep -E "^(WINE|TZ=|ORDINA_NON)" | sort',
             "sh", *cartelle.values()],
            cwd=cartelle[casi[0][0]],
            # Senza WINEPREFIX, che farebbe usare all'ospite il prefisso della build.
            env=dict(aiuti.ambiente_senza_wine(), WINEDEBUG="+da-fuori", TZ="UTC0",
                     ORDINA_NON_PER_L_OSPITE="1"),
            stdin=subprocess.DEVNULL, capture_output=True, check=False)
        self.assertEqual(esito.returncode, 0, esito.stderr.decode(errors="replace"))
        letti = esito.stdout.decode().splitlines()
        self.assertEqual([riga for riga in letti if not riga.startswith("da fuori")],
                         ["TZ=UTC0", "WINEDEBUG=+da-fuori"],
                         "nell'ospite non e' arrivato quello che il cliente inoltra, e solo "
                         "quello")
        for nome, lavoro in cartelle.items():
            with self.subTest(nome):
                self.assertIn(f"da fuori, {nome}", letti)
                self.assertEqual((lavoro / "scritto").read_text(), "da dentro")

    def test_il_prefisso_che_c_e_resta_com_era(self):
        """Un prefisso di Wine che c'e' gia', con una virgola, due punti e
        uno spazio nel nome: il comando lo trova con il proprietario e il
        modo di fuori, vi riscrive, toglie e aggiunge file e rilegge cio'
        che ha scritto; fuori resta com'era, perche' gli ospiti lo usano
        insieme, ciascuno sotto una sua copia."""
        prefisso = pathlib.Path(tempfile.mkdtemp(dir=self.condivisa)) / "wine,x:y z"
        self.addCleanup(shutil.rmtree, prefisso.parent)
        (prefisso / "drive_c").mkdir(parents=True)
        (prefisso / "system.reg").write_text("da fuori\n")
        (prefisso / "drive_c" / "vecchio").write_text("vecchio\n")
        # Wine vuole il prefisso di chi lo usa: la copia ha il proprietario e
        # il modo di quello vero, che qui non sono quelli di una cartella
        # nuova dell'ospite (root, 0700).
        prefisso.chmod(0o750)
        if os.geteuid() == 0:
            os.chown(prefisso, 65534, 65534)
        vero = prefisso.stat()

        def contenuto():
            return {str(file.relative_to(prefisso)): (file.stat().st_mode,
                                                      file.is_file() and file.read_text())
                    for file in sorted(prefisso.rglob("*"))}
        prima = contenuto()
        esito = subprocess.run(
            [*self.ospite(), prefisso.parent, "--", "sh", "-c",
             'cd "$WINEPREFIX" && stat -c "%u %g %a" . && cat system.reg && '
             'echo da dentro >system.reg && echo nuovo >drive_c/nuovo && '
             'rm drive_c/vecchio && cat system.reg && ls drive_c'],
            cwd=prefisso.parent,
            env=dict(aiuti.ambiente_senza_wine(), WINEPREFIX=str(prefisso)),
            stdin=subprocess.DEVNULL, capture_output=True, check=False)
        self.assertEqual(esito.returncode, 0, esito.stderr.decode(errors="replace"))
        self.assertEqual(esito.stdout.decode(), f"{vero.st_uid} {vero.st_gid} 750\n"
                         "da fuori\nda dentro\nnuovo\n")
        self.assertEqual(contenuto(), prima)


if __name__ == "__main__":
    def imposta(argomenti):
        PercorsiDifficili.cartella, PercorsiDifficili.condivisa, *fattore = argomenti
        if fattore:
            (PercorsiDifficili.fattore,) = fattore
    aiuti.principale(imposta)

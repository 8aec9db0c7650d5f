"""Ospiti veri con la cartella condivisa, e il comando, in percorsi
difficili: uno spazio e una virgola, byte che non sono UTF-8, una
cartella sotto /run/user/UID, dove l'ospite tiene la cartella di Wine
dell'utente.  Il comando legge e scrive in ognuna, e l'ospite le smonta e
da' lo stato.  Dell'ambiente di chi esegue la prova arrivano al comando
solo le variabili che il cliente inoltra (quelle di Wine, TZ, ...).  Un
prefisso di Wine che c'e' gia', in un percorso difficile anche lui, il
comando lo cambia solo nella sua copia.

Uso: ospite_percorsi.py CARTELLA_OSPITE CONDIVISA

Il fattore delle attese, come ogni prova, e' ORDINA_FATTORE_ATTESE
dell'ambiente, quello della strada dell'ospite (10 a riposo), che
ospite.py riceve anche lui (--fattore).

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


ATTESA_COMANDO = 900
# Le variabili che il comando nell'ospite puo' vedere, oltre a quelle di
# Wine: quelle che il cliente inoltra, quelle dell'agente (la casa, la
# lingua, i percorsi) e quelle della shell del comando.
AMMESSE = {"TERM", "TZ", "SOURCE_DATE_EPOCH", "ORDINA_FATTORE_ATTESE", "ORDINA_MISURE",
           "ORDINA_PROVA", "HOME", "LANG", "PATH", "PWD", "OLDPWD"}
# Quelle che la prova mette nell'ambiente del cliente: passano solo le
# ammesse, e la lingua e' quella dell'ospite.
CANARINI = {"WINEDEBUG": "+da-fuori", "TZ": "UTC0", "ORDINA_NON_PER_L_OSPITE": "1",
            "LD_ORDINA_CANARINO": "1", "LD_PRELOAD": "", "LANG": "it_IT.UTF-8",
            "LC_ALL": "it_IT.UTF-8", "LANGUAGE": "it"}
ATTESE_DENTRO = {"WINEDEBUG": "+da-fuori", "TZ": "UTC0", "LANG": "C.UTF-8",
                 "HOME": "/run/casa", "ORDINA_NON_PER_L_OSPITE": None,
                 "LD_ORDINA_CANARINO": None, "LD_PRELOAD": None, "LC_ALL": None,
                 "LANGUAGE": None}


class PercorsiDifficili(unittest.TestCase):
    cartella = condivisa = None

    def ospite(self):
        return aiuti.ospite(self.cartella, ATTESA_COMANDO)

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
        # L'ambiente intero che il comando vede esce dopo un NUL, una
        # variabile per riga.
        esito = subprocess.run(
            [*self.ospite(), *cartelle.values(), "--", "sh", "-c",
             'for c; do cd "$c" && cat letto && printf "da dentro" >scritto || exit; done; '
             'printf "\\0"; env -0', "sh", *cartelle.values()],
            cwd=cartelle[casi[0][0]],
            # Senza WINEPREFIX, che farebbe usare all'ospite il prefisso della build.
            env=dict(aiuti.ambiente_senza_wine(), **CANARINI),
            stdin=subprocess.DEVNULL, capture_output=True, check=False)
        self.assertEqual(esito.returncode, 0, esito.stderr.decode(errors="replace"))
        letti, ambiente = esito.stdout.decode(errors="replace").split("\0", 1)
        letti = letti.splitlines()
        visto = dict(voce.split("=", 1) for voce in ambiente.split("\0") if voce)
        self.assertEqual({nome for nome in visto
                          if nome not in AMMESSE and not nome.startswith("WINE")}, set(),
                         f"nell'ospite e' arrivato altro: {visto}")
        for nome, valore in ATTESE_DENTRO.items():
            with self.subTest(nome):
                self.assertEqual(visto.get(nome), valore, visto)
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
        PercorsiDifficili.cartella, PercorsiDifficili.condivisa = argomenti
    aiuti.principale(imposta)

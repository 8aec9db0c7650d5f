"""Cio' che le prove di esegui_windows hanno in comune: come si eseguono,
quanto aspettano e i file di blocco trovati in ogni stato.

Ogni attesa a riposo si moltiplica per ORDINA_FATTORE_ATTESE
dell'ambiente (1 se manca); sulla strada dell'ospite e' il numero che
ospite.py riceve con --fattore.
"""

import os
import pathlib
import sys
import unittest

OSPITE = pathlib.Path(__file__).resolve().parent.parent / "ospite" / "ospite.py"

NOME_FATTORE = "ORDINA_FATTORE_ATTESE"
SALTATA = 77
# L'utente nobody di Debian, che apre i file di un altro nelle prove.
ALTRO_UTENTE = 65534
SENZA_ROOT = "serve root per aprire un file come un altro utente (uid 65534)"
# Come si trova un file di blocco -> (modo, proprietario; 0: chi prova):
# None, nessun file.
BLOCCHI_TROVATI = [("fatto da capo", None, 0),
                   ("lasciato 0644 da una build di prima", 0o644, 0),
                   ("lasciato 0666", 0o666, 0),
                   ("di un altro utente", 0o666, ALTRO_UTENTE)]


def fattore_attese():
    testo = os.environ.get(NOME_FATTORE, "1")
    try:
        fattore = float(testo)
    except ValueError:
        fattore = 0.0
    if not 0 < fattore < float("inf"):
        sys.exit(f"{NOME_FATTORE}={testo!r}: vuole un numero maggiore di zero")
    return fattore


def fattore_ospite():
    """Il fattore per ospite.py --fattore: quello dell'ambiente, o il 10
    dell'ospite a riposo, se manca (a mano)."""
    return fattore_attese() if NOME_FATTORE in os.environ else 10


def ospite(cartella, attesa_comando):
    """ospite.py con l'attesa attesa_comando a riposo nell'ospite, il
    fattore della prova e la cartella dell'ospite: seguono le cartelle
    condivise e il comando."""
    fattore = fattore_ospite()
    return [sys.executable, OSPITE, "--attesa", f"{attesa_comando * fattore / 10:g}",
            "--fattore", f"{fattore:g}", cartella]


def attesa(base):
    """Quanti secondi aspettare cio' che a riposo arriva entro base."""
    return base * fattore_attese()


def blocco_trovato(prova, blocco, modo, proprietario):
    """Il file blocco come lo dice un caso di BLOCCHI_TROVATI; salta la
    prova dove serve root."""
    if os.geteuid() != 0 and proprietario:
        prova.skipTest(SENZA_ROOT)
    blocco.unlink(missing_ok=True)
    if modo is not None:
        blocco.touch()
        blocco.chmod(modo)
        os.chown(blocco, proprietario or os.geteuid(), -1)


def errore_aprendo_come(percorso, uid=ALTRO_UTENTE):
    """L'errno con cui un processo dell'utente uid non apre percorso in sola
    lettura, 0 se ci riesce.  Vuole root."""
    figlio = os.fork()
    if figlio == 0:
        stato = 255
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            os.close(os.open(percorso, os.O_RDONLY))
            stato = 0
        except OSError as errore:
            stato = errore.errno or 255
        finally:
            os._exit(stato)
    return os.waitstatus_to_exitcode(os.waitpid(figlio, 0)[1])


def ambiente_senza_wine():
    """L'ambiente di qui senza le variabili di Wine: l'ospite che una prova
    avvia per se' non tiene il prefisso di chi la esegue."""
    return {nome: valore for nome, valore in os.environ.items()
            if not nome.startswith("WINE")}


def principale(imposta=None):
    """Esegue le prove del file avviato; IMPOSTA riceve gli argomenti.  Se
    non vanno, si esce con l'uso scritto in cima al file."""
    prova = sys.modules["__main__"]
    fattore_attese()
    try:
        if imposta is not None:
            imposta(sys.argv[1:])
        elif sys.argv[1:]:
            raise ValueError
    except (ValueError, IndexError):
        sys.exit(prova.__doc__[prova.__doc__.index("Uso:"):].split("\n\n")[0])
    esito = unittest.main(module=prova, argv=sys.argv[:1], verbosity=2, exit=False).result
    if not esito.wasSuccessful():
        sys.exit(1)
    # Saltata intera (ctest: SKIP_RETURN_CODE) solo se ogni prova lo e'.
    saltate = {caso.id() for caso, _ in esito.skipped if not hasattr(caso, "test_case")}
    if esito.testsRun and len(saltate) == esito.testsRun:
        # La riga che il rilascio mostra come motivo (cmake/script/rilascio.cmake).
        motivi = dict.fromkeys(motivo for caso, motivo in esito.skipped if caso.id() in saltate)
        print("saltata: " + "; ".join(motivi), flush=True)
        sys.exit(SALTATA)

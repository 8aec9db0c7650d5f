"""Il programma come processo a se', con ingresso e uscita su pipe, e con
un'uscita su cui non si puo' scrivere.

Uso: dialogo_tubi.py [--crlf] [EMULATORE ...] PROGRAMMA

Con --crlf (Windows) le righe finiscono con CR LF e il testo della pausa,
che scrive l'interprete dei comandi, non viene confrontato.
"""

import os
import subprocess
import sys
import unittest

ATTESA_MASSIMA = 60
PAUSA_LINUX = "Premere un tasto per continuare . . . \n"

DIMENSIONE = "inserisci la dimensione del vettore\n"
TITOLO = "Vettore ordinato\n"


def richieste(quante):
    return "".join(f"inserisci elemento {p}  " for p in range(1, quante + 1))


def risultati(*valori):
    return "".join(f"Elemento {p}  {v}\n" for p, v in enumerate(valori, 1))


# Ingresso -> uscita attesa fino alla pausa.  Su una pipe nulla fa eco a
# quanto si scrive, quindi le richieste dei valori stanno tutte su una riga.
CASI = [
    ("esempio riga per riga", "3\n5\n-2\n5\n",
     DIMENSIONE + richieste(3) + TITOLO + risultati(-2, 5, 5)),
    ("valori dati in anticipo su una riga", "3 5 -2 5\n",
     DIMENSIONE + richieste(3) + TITOLO + risultati(-2, 5, 5)),
    ("senza fine riga in fondo", "3 5 -2 5",
     DIMENSIONE + richieste(3) + TITOLO + risultati(-2, 5, 5)),
    ("un solo valore", "1\n-7\n",
     DIMENSIONE + richieste(1) + TITOLO + risultati(-7)),
    ("gia' in ordine", "4\n-1 0 3 3\n",
     DIMENSIONE + richieste(4) + TITOLO + risultati(-1, 0, 3, 3)),
    ("segni espliciti e spazi", "  2 \t\n +7\n\n -3 ",
     DIMENSIONE + richieste(2) + TITOLO + risultati(-3, 7)),
    ("estremi a 32 bit", "3\n2147483647 -2147483648 0\n",
     DIMENSIONE + richieste(3) + TITOLO
     + risultati(-2147483648, 0, 2147483647)),
    ("dimensione zero", "0\n4 5\n", DIMENSIONE + TITOLO),
    ("dimensione negativa", "-3\n4 5 6\n", DIMENSIONE + TITOLO),
    ("dimensione minima a 32 bit", "-2147483648\n", DIMENSIONE + TITOLO),
    ("dimensione oltre dieci", "12\n" + " ".join(map(str, range(12, 0, -1))),
     DIMENSIONE + richieste(10) + TITOLO + risultati(*range(3, 13))),
    ("dimensione massima a 32 bit",
     "2147483647\n" + " ".join(map(str, range(10, 0, -1))),
     DIMENSIONE + richieste(10) + TITOLO + risultati(*range(1, 11))),
    ("dimensione oltre i 32 bit", "2147483648\n1 2\n", DIMENSIONE + TITOLO),
    ("dimensione negativa oltre i 32 bit", "-2147483649\n1\n",
     DIMENSIONE + TITOLO),
    ("dimensione in lettere", "tre\n1 2 3\n", DIMENSIONE + TITOLO),
    ("ingresso vuoto", "", DIMENSIONE + TITOLO),
    ("valore in lettere", "4\n7\nx\n9\n-1\n",
     DIMENSIONE + richieste(4) + TITOLO + risultati(0, 0, 0, 7)),
    ("valore oltre i 32 bit", "3\n-5\n2147483648\n9\n",
     DIMENSIONE + richieste(3) + TITOLO + risultati(-5, 0, 0)),
    ("valore negativo oltre i 32 bit", "2\n-2147483649\n1\n",
     DIMENSIONE + richieste(2) + TITOLO + risultati(0, 0)),
    ("fine dell'ingresso a meta'", "4\n8\n-1\n",
     DIMENSIONE + richieste(4) + TITOLO + risultati(-1, 0, 0, 8)),
    ("oltre dieci e ingresso troncato", "15\n5 4 3\n",
     DIMENSIONE + richieste(10) + TITOLO
     + risultati(0, 0, 0, 0, 0, 0, 0, 3, 4, 5)),
]


# Uscita su cui non si puo' scrivere (dato /dev/full aperto) -> motivo
# dato dal sistema.
USCITE_NON_SCRIVIBILI = [
    ("disco pieno", lambda pieno: {"stdout": pieno},
     "No space left on device"),
    ("standard output chiuso",
     lambda pieno: {"stdout": subprocess.DEVNULL,
                    "preexec_fn": lambda: os.close(1)},
     "Bad file descriptor"),
]


class DialogoSuPipe(unittest.TestCase):
    comando = []
    crlf = False

    def esegui(self, ingresso, **uscita):
        uscita.setdefault("stdout", subprocess.PIPE)
        return subprocess.run(self.comando, input=ingresso.encode(),
                              stderr=subprocess.PIPE,
                              timeout=ATTESA_MASSIMA, check=False, **uscita)

    def attesa(self, testo):
        return testo.replace("\n", "\r\n") if self.crlf else testo

    def test_uscita_esatta_e_stato_zero(self):
        for nome, ingresso, uscita in CASI:
            with self.subTest(nome):
                esito = self.esegui(ingresso)
                self.assertEqual(esito.returncode, 0)
                self.assertEqual(esito.stderr, b"")
                scritto = esito.stdout.decode()
                atteso = self.attesa(uscita)
                if self.crlf:
                    # Dopo l'ultima riga parla l'interprete dei comandi.
                    self.assertEqual(scritto[:len(atteso)], atteso)
                    self.assertGreater(len(scritto), len(atteso),
                                       "la pausa non ha scritto nulla")
                else:
                    self.assertEqual(scritto, atteso + PAUSA_LINUX)

    def test_uscita_non_scrivibile_e_un_errore(self):
        for nome, uscita, motivo in USCITE_NON_SCRIVIBILI:
            with self.subTest(nome), open("/dev/full", "wb") as pieno:
                esito = self.esegui("3 5 -2 5\n", **uscita(pieno))
                self.assertEqual(esito.returncode, 1)
                self.assertEqual(
                    esito.stderr.decode(),
                    self.attesa("ordina: impossibile scrivere sullo standard "
                                f"output: {motivo}\n"))


if __name__ == "__main__":
    argomenti = sys.argv[1:]
    if argomenti and argomenti[0] == "--crlf":
        DialogoSuPipe.crlf = True
        argomenti = argomenti[1:]
    DialogoSuPipe.comando = argomenti
    unittest.main(argv=sys.argv[:1], verbosity=2)

"""Il programma come processo a se', con ingresso e uscita su pipe, e con
un'uscita su cui non si puo' scrivere.

Uso: dialogo_tubi.py [--crlf] [EMULATORE ...] PROGRAMMA

Con --crlf (Windows) le righe finiscono con CR LF e il testo della pausa,
che scrive l'interprete dei comandi, non viene confrontato.
"""

import itertools
import os
import subprocess
import tempfile

from libreria import comune

PAUSA_LINUX = "Premere un tasto per continuare . . . \n"

DIMENSIONE = "inserisci la dimensione del vettore\n"
TITOLO = "Vettore ordinato\n"


def richieste(quante):
    return "".join(f"inserisci elemento {p}  " for p in range(1, quante + 1))


def risultati(*valori):
    return "".join(f"Elemento {p}  {v}\n" for p, v in enumerate(valori, 1))


def avviso(testo):
    return f"ordina: {testo}\n"


def richiesta(indice):
    """Come un avviso nomina un numero: con la sua richiesta, 0 la
    dimensione."""
    if indice == 0:
        return '"inserisci la dimensione del vettore"'
    return f'"inserisci elemento {indice}"'


def oltre_capienza(chiesti):
    return avviso(f"chiesti {chiesti} numeri, ma se ne leggono al massimo 10")


def non_letto(indice, dimensione, finito=False):
    causa = (f"l'ingresso e' finito prima del numero di {richiesta(indice)}"
             if finito
             else f"il numero di {richiesta(indice)} non e' un intero a 32 bit")
    if indice == dimensione:
        return avviso(f"{causa}: vale 0")
    return avviso(f"{causa}: vale 0, come quelli fino a {richiesta(dimensione)}")


def in_parte(indice, valore):
    return avviso(f"il numero di {richiesta(indice)} e' stato preso solo in "
                  f"parte: vale {valore}")


FINITA_DIMENSIONE = non_letto(0, 0, finito=True)
DIMENSIONE_NON_INTERA = non_letto(0, 0)


# Ingresso -> uscita attesa fino alla pausa, avvisi su standard error.  Su
# una pipe nulla fa eco a quanto si scrive, quindi le richieste dei valori
# stanno tutte su una riga.
CASI = [
    ("esempio riga per riga", "3\n5\n-2\n5\n",
     DIMENSIONE + richieste(3) + TITOLO + risultati(-2, 5, 5), ""),
    ("valori dati in anticipo su una riga", "3 5 -2 5\n",
     DIMENSIONE + richieste(3) + TITOLO + risultati(-2, 5, 5), ""),
    ("senza fine riga in fondo", "3 5 -2 5",
     DIMENSIONE + richieste(3) + TITOLO + risultati(-2, 5, 5), ""),
    ("un solo valore", "1\n-7\n",
     DIMENSIONE + richieste(1) + TITOLO + risultati(-7), ""),
    ("gia' in ordine", "4\n-1 0 3 3\n",
     DIMENSIONE + richieste(4) + TITOLO + risultati(-1, 0, 3, 3), ""),
    ("segni espliciti e spazi", "  2 \t\n +7\n\n -3 ",
     DIMENSIONE + richieste(2) + TITOLO + risultati(-3, 7), ""),
    ("estremi a 32 bit", "3\n2147483647 -2147483648 0\n",
     DIMENSIONE + richieste(3) + TITOLO
     + risultati(-2147483648, 0, 2147483647), ""),
    ("valori oltre la dimensione", "2 9 8 x\n",
     DIMENSIONE + richieste(2) + TITOLO + risultati(8, 9), ""),
    ("dimensione zero", "0\n4 5\n", DIMENSIONE + TITOLO, ""),
    ("dimensione negativa", "-3\n4 5 6\n", DIMENSIONE + TITOLO, ""),
    ("dimensione minima a 32 bit", "-2147483648\n", DIMENSIONE + TITOLO, ""),
    ("dimensione dieci", "10\n" + " ".join(map(str, range(10, 0, -1))),
     DIMENSIONE + richieste(10) + TITOLO + risultati(*range(1, 11)), ""),
    ("dimensione undici", "11\n" + " ".join(map(str, range(11, 0, -1))),
     DIMENSIONE + richieste(10) + TITOLO + risultati(*range(2, 12)),
     oltre_capienza(11)),
    ("dimensione oltre dieci", "12\n" + " ".join(map(str, range(12, 0, -1))),
     DIMENSIONE + richieste(10) + TITOLO + risultati(*range(3, 13)),
     oltre_capienza(12)),
    ("dimensione massima a 32 bit",
     "2147483647\n" + " ".join(map(str, range(10, 0, -1))),
     DIMENSIONE + richieste(10) + TITOLO + risultati(*range(1, 11)),
     oltre_capienza(2147483647)),
    ("dimensione oltre i 32 bit", "2147483648\n1 2\n", DIMENSIONE + TITOLO,
     DIMENSIONE_NON_INTERA),
    ("dimensione negativa oltre i 32 bit", "-2147483649\n1\n",
     DIMENSIONE + TITOLO, DIMENSIONE_NON_INTERA),
    ("dimensione in lettere", "tre\n1 2 3\n", DIMENSIONE + TITOLO,
     DIMENSIONE_NON_INTERA),
    ("ingresso vuoto", "", DIMENSIONE + TITOLO, FINITA_DIMENSIONE),
    ("solo spazi", " \n\t\n", DIMENSIONE + TITOLO, FINITA_DIMENSIONE),
    ("dimensione esadecimale", "0x10\n1 2\n", DIMENSIONE + TITOLO,
     in_parte(0, 0)),
    ("dimensione con la virgola", "3,5\n1 2 3\n",
     DIMENSIONE + richieste(3) + TITOLO + risultati(0, 0, 0),
     in_parte(0, 3) + non_letto(1, 3)),
    ("dimensione con un esponente", "1e3\n",
     DIMENSIONE + richieste(1) + TITOLO + risultati(0),
     in_parte(0, 1) + non_letto(1, 1)),
    ("dimensione attaccata al valore", "1+2",
     DIMENSIONE + richieste(1) + TITOLO + risultati(2), in_parte(0, 1)),
    ("dimensione attaccata ai valori", "3-4 5 6",
     DIMENSIONE + richieste(3) + TITOLO + risultati(-4, 5, 6),
     in_parte(0, 3)),
    ("dimensione oltre dieci presa in parte", "12x 1\n",
     DIMENSIONE + richieste(10) + TITOLO + risultati(*[0] * 10),
     in_parte(0, 12) + oltre_capienza(12) + non_letto(1, 10)),
    ("valore in lettere", "4\n7\nx\n9\n-1\n",
     DIMENSIONE + richieste(4) + TITOLO + risultati(0, 0, 0, 7),
     non_letto(2, 4)),
    ("valore con la virgola", "2\n1,5\n",
     DIMENSIONE + richieste(2) + TITOLO + risultati(0, 1),
     in_parte(1, 1) + non_letto(2, 2)),
    ("valore con il punto", "3\n3.7\n2\n1\n",
     DIMENSIONE + richieste(3) + TITOLO + risultati(0, 0, 3),
     in_parte(1, 3) + non_letto(2, 3)),
    # Non il piu' grande: l'avviso nomina il valore battuto per secondo,
    # che nel risultato e' il primo.
    ("ultimo valore seguito da lettere", "2\n9 5abc\n",
     DIMENSIONE + richieste(2) + TITOLO + risultati(5, 9), in_parte(2, 5)),
    ("valore in mezzo attaccato al seguente", "3\n9 5-3 1\n",
     DIMENSIONE + richieste(3) + TITOLO + risultati(-3, 5, 9),
     in_parte(2, 5)),
    ("valore con lettere attaccate", "3\n1x\n",
     DIMENSIONE + richieste(3) + TITOLO + risultati(0, 0, 1),
     in_parte(1, 1) + non_letto(2, 3)),
    ("valori attaccati con i segni", "3 4+5-6",
     DIMENSIONE + richieste(3) + TITOLO + risultati(-6, 4, 5),
     in_parte(1, 4) + in_parte(2, 5)),
    ("solo un segno", "2\n6 -\n",
     DIMENSIONE + richieste(2) + TITOLO + risultati(0, 6), non_letto(2, 2)),
    ("valore oltre i 32 bit", "3\n-5\n2147483648\n9\n",
     DIMENSIONE + richieste(3) + TITOLO + risultati(-5, 0, 0),
     non_letto(2, 3)),
    ("valore negativo oltre i 32 bit", "2\n-2147483649\n1\n",
     DIMENSIONE + richieste(2) + TITOLO + risultati(0, 0), non_letto(1, 2)),
    ("fine dell'ingresso a meta'", "4\n8\n-1\n",
     DIMENSIONE + richieste(4) + TITOLO + risultati(-1, 0, 0, 8),
     non_letto(3, 4, finito=True)),
    ("fine dell'ingresso all'ultimo", "2 8 \n",
     DIMENSIONE + richieste(2) + TITOLO + risultati(0, 8),
     non_letto(2, 2, finito=True)),
    ("oltre dieci e ingresso troncato", "15\n5 4 3\n",
     DIMENSIONE + richieste(10) + TITOLO
     + risultati(0, 0, 0, 0, 0, 0, 0, 3, 4, 5),
     oltre_capienza(15) + non_letto(4, 10, finito=True)),
    ("oltre dieci e decimo valore in parte",
     "12\n" + " ".join(map(str, range(1, 10))) + " 10x 11 12\n",
     DIMENSIONE + richieste(10) + TITOLO + risultati(*range(1, 11)),
     oltre_capienza(12) + in_parte(10, 10)),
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


def cartella():
    return os.open("/", os.O_RDONLY | os.O_DIRECTORY)


def pipe_non_bloccante(contenuto):
    def apri(test):
        lettura, scrittura = os.pipe()
        os.write(scrittura, contenuto)
        os.set_blocking(lettura, False)
        # Con lo scrittore aperto, finito il contenuto la lettura non trova
        # la fine: EAGAIN.
        test.addCleanup(os.close, scrittura)
        return lettura
    return apri


# Standard input da cui non si puo' leggere -> motivo dato dal sistema,
# uscita attesa fino alla pausa, avvisi prima dell'errore.  Su una pipe
# non bloccante l'errore viene dove il contenuto finisce: prima della
# dimensione, dopo di lei, dopo un valore in mezzo o dopo l'ultimo.
EAGAIN = "Resource temporarily unavailable"
INGRESSI_NON_LEGGIBILI = [
    ("una cartella", lambda test: cartella(), "Is a directory",
     DIMENSIONE + TITOLO, ""),
    ("una pipe vuota non bloccante", pipe_non_bloccante(b""), EAGAIN,
     DIMENSIONE + TITOLO, ""),
    ("una pipe non bloccante che si vuota dopo la dimensione",
     pipe_non_bloccante(b"3"), EAGAIN,
     DIMENSIONE + richieste(3) + TITOLO + risultati(0, 0, 0), ""),
    # L'errore chiude il 5, che e' preso; e' il valore dopo a non leggersi.
    ("una pipe non bloccante che si vuota dopo un numero",
     pipe_non_bloccante(b"3 5"), EAGAIN,
     DIMENSIONE + richieste(3) + TITOLO + risultati(0, 0, 5), ""),
    # Qui nessun numero dopo l'errore si legge: l'errore c'e' lo stesso.
    ("una pipe non bloccante che si vuota dopo l'ultimo valore",
     pipe_non_bloccante(b"3 5 -2 5"), EAGAIN,
     DIMENSIONE + richieste(3) + TITOLO + risultati(-2, 5, 5), ""),
    ("una pipe non bloccante che si vuota dopo la dimensione zero",
     pipe_non_bloccante(b"0"), EAGAIN, DIMENSIONE + TITOLO, ""),
    ("una pipe non bloccante che si vuota dopo una dimensione negativa",
     pipe_non_bloccante(b"-1"), EAGAIN, DIMENSIONE + TITOLO, ""),
    ("una pipe non bloccante che si vuota dopo il decimo valore di undici",
     pipe_non_bloccante(("11 " + " ".join(map(str, range(10, 0, -1)))).encode()),
     EAGAIN, DIMENSIONE + richieste(10) + TITOLO + risultati(*range(1, 11)),
     oltre_capienza(11)),
]


def caso(nome):
    return next(caso for caso in CASI if caso[0] == nome)


class DialogoSuPipe(comune.Prova):
    comando = []
    crlf = False

    def esegui(self, ingresso, **uscita):
        uscita.setdefault("stdout", subprocess.PIPE)
        uscita.setdefault("stderr", subprocess.PIPE)
        return subprocess.run(self.comando, input=ingresso.encode(), **uscita)

    def attesa(self, testo):
        return testo.replace("\n", "\r\n") if self.crlf else testo

    def confronta_fino_alla_pausa(self, scritto, atteso):
        atteso = self.attesa(atteso)
        if self.crlf:
            # Dopo l'ultima riga parla l'interprete dei comandi.
            self.assertEqual(scritto[:len(atteso)], atteso)
            self.assertGreater(len(scritto), len(atteso),
                               "la pausa non ha scritto nulla")
        else:
            self.assertEqual(scritto, atteso + PAUSA_LINUX)

    def test_uscita_esatta_avvisi_e_stato_zero(self):
        for nome, ingresso, uscita, avvisi in CASI:
            with self.subTest(nome):
                esito = self.esegui(ingresso)
                self.assertEqual(esito.returncode, 0)
                self.assertEqual(esito.stderr.decode(), self.attesa(avvisi))
                self.confronta_fino_alla_pausa(esito.stdout.decode(), uscita)

    def test_avvisi_dopo_il_risultato_e_prima_della_pausa(self):
        _, ingresso, uscita, avvisi = caso("oltre dieci e ingresso troncato")
        esito = self.esegui(ingresso, stderr=subprocess.STDOUT)
        self.assertEqual(esito.returncode, 0)
        self.confronta_fino_alla_pausa(esito.stdout.decode(), uscita + avvisi)

    def test_la_pausa_prende_un_carattere_da_una_pipe_che_resta_aperta(self):
        processo = subprocess.Popen(self.comando, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
        self.addCleanup(processo.stdout.close)
        self.addCleanup(processo.stdin.close)
        self.addCleanup(processo.wait)
        self.addCleanup(processo.kill)
        # Dopo l'ultimo valore resta soltanto il fine riga.
        _, ingresso, uscita, _ = caso("valori dati in anticipo su una riga")
        processo.stdin.write(ingresso.encode())
        processo.stdin.flush()
        if self.crlf:
            # Il programma ha gia' preso dalla pipe tutta la riga: PAUSE,
            # che legge dalla pipe, riceve il suo tasto solo quando attende.
            atteso = self.attesa(uscita).encode()
            scritto = b""
            while len(scritto) <= len(atteso):
                parte = os.read(processo.stdout.fileno(), 4096)
                self.assertTrue(parte, f"finito senza la pausa: {scritto!r}")
                scritto += parte
            processo.stdin.write(b"k")
            processo.stdin.flush()
        self.assertEqual(processo.wait(), 0)

    def test_uscita_non_scrivibile_e_un_errore(self):
        for nome, uscita, motivo in USCITE_NON_SCRIVIBILI:
            with self.subTest(nome), open("/dev/full", "wb") as pieno:
                esito = self.esegui("3 5 -2 5\n", **uscita(pieno))
                self.assertEqual(esito.returncode, 1)
                self.assertEqual(
                    esito.stderr.decode(),
                    self.attesa("ordina: impossibile scrivere sullo standard "
                                f"output: {motivo}\n"))

    def test_ingresso_non_leggibile_e_un_errore(self):
        """Il dialogo va avanti come a fine ingresso, senza dire che
        l'ingresso e' finito, ma lo stato e' 1 e l'errore si dice dopo gli
        avvisi; se anche l'uscita non si scrive, ciascun errore ha il suo
        motivo."""
        if self.crlf:
            self.skipTest("su Windows lo standard input non e' mai una "
                          "cartella ne' una pipe non bloccante")
        for (nome, apri, motivo, uscita, avvisi), pieno in itertools.product(
                INGRESSI_NON_LEGGIBILI, (False, True)):
            with self.subTest(nome, uscita="/dev/full" if pieno else "file"):
                ingresso = apri(self)
                self.addCleanup(os.close, ingresso)
                with tempfile.TemporaryFile() as file, \
                        open("/dev/full", "wb") as disco_pieno:
                    esito = subprocess.run(
                        self.comando, stdin=ingresso,
                        stdout=disco_pieno if pieno else file,
                        stderr=subprocess.PIPE)
                    file.seek(0)
                    scritto = file.read().decode()
                errori = avvisi + avviso(f"impossibile leggere lo standard input: {motivo}")
                if pieno:
                    errori += avviso("impossibile scrivere sullo standard "
                                     "output: No space left on device")
                else:
                    self.confronta_fino_alla_pausa(scritto, uscita)
                self.assertEqual(esito.stderr.decode(), errori)
                self.assertEqual(esito.returncode, 1)


if __name__ == "__main__":
    def imposta(argomenti):
        if argomenti and argomenti[0] == "--crlf":
            DialogoSuPipe.crlf = True
            argomenti = argomenti[1:]
        DialogoSuPipe.comando = argomenti
    comune.principale(imposta)

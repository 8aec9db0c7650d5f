"""Chi legge l'uscita se ne va a meta' (una pipe chiusa, con SIGPIPE
ignorato): il programma non deve dire che e' andato tutto bene.  Solo per
Linux, dove la pausa scrive da se' il suo invito e il ritorno a capo.

La pipe si riempie in anticipo lasciando posto esattamente per quanto deve
passare: la scrittura successiva si blocca, e a quel punto si chiude il
lato di lettura senza leggere nulla.

Uso: lettore_chiuso.py [EMULATORE ...] PROGRAMMA
"""

import fcntl
import os
import signal
import subprocess
import time

from libreria import comune

INGRESSO = b"1 7\n"
DIALOGO = (b"inserisci la dimensione del vettore\n" b"inserisci elemento 1  "
           b"Vettore ordinato\n" b"Elemento 1  7\n")
PAUSA = b"Premere un tasto per continuare . . . "
ERRORE = ("ordina: impossibile scrivere sullo standard output: "
          "Broken pipe\n")

# Che cosa passa prima che il lettore se ne vada, e la scrittura che
# allora si blocca e fallisce.
CASI = [
    ("durante l'invito della pausa", DIALOGO, PAUSA),
    ("durante il ritorno a capo dopo la pausa", DIALOGO + PAUSA, b"\n"),
]


def scrittura_bloccata(pid):
    """Quanti byte il processo sta scrivendo sullo standard output, se e'
    fermo in write(1, ...)."""
    chiamata = comune.chiamata_in_corso(pid)
    return chiamata[3] if chiamata[:2] == ["write", 1] else None


class LettoreChiuso(comune.Prova):
    comando = []

    def test_la_scrittura_persa_e_un_errore(self):
        for nome, passa, bloccata in CASI:
            with self.subTest(nome):
                lettura, scrittura = os.pipe()
                capienza = fcntl.fcntl(scrittura, fcntl.F_SETPIPE_SZ, 4096)
                os.write(scrittura, b"-" * (capienza - len(passa)))
                processo = subprocess.Popen(
                    self.comando, stdin=subprocess.PIPE,
                    stdout=scrittura, stderr=subprocess.PIPE,
                    preexec_fn=lambda: signal.signal(signal.SIGPIPE,
                                                     signal.SIG_IGN))
                os.close(scrittura)
                # Anche quando la prova fallisce prima della fine.
                self.addCleanup(processo.stderr.close)
                self.addCleanup(processo.wait)
                self.addCleanup(processo.kill)
                processo.stdin.write(INGRESSO)
                processo.stdin.close()

                while scrittura_bloccata(processo.pid) is None:
                    self.assertIsNone(processo.poll(), "finito senza bloccarsi")
                    time.sleep(0.01)
                self.assertEqual(scrittura_bloccata(processo.pid),
                                 len(bloccata))
                os.close(lettura)

                self.assertEqual(processo.wait(), 1)
                self.assertEqual(processo.stderr.read().decode(), ERRORE)
                processo.stderr.close()


if __name__ == "__main__":
    def imposta(comando):
        LettoreChiuso.comando = comando
    comune.principale(imposta)

"""L'agente del sistema ospite: esegue i comandi che gli manda ospite.py,
fuori, attraverso la porta virtio-serial "ordina", gli passa lo standard
input che riceve e gli rimanda standard output, standard error e lo stato
di uscita.

Un comando alla volta.  Se chi l'ha chiesto se ne va (la prova e' stata
fermata), o ne arriva un altro, il comando in corso si uccide con tutto il
suo gruppo di processi.  Ogni risposta comincia con l'identificativo della
richiesta: chi chiede scarta quanto viene prima, resti di una richiesta
abbandonata.  Una richiesta sbagliata riceve un errore, con stato 127, e
l'agente continua: se morisse, l'init lo seguirebbe con tutto l'ospite.

L'agente, e con lui ogni comando, gira come l'utente che, fuori,
possiede la cartella dell'ospite: i file che fanno nelle cartelle condivise
sono suoi, Wine accetta il suo prefisso, e un comando puo' uccidere
l'agente come l'ha avviato (la prova ospite_guasto lo fa).

Messaggi, ciascuno un tipo di un byte e una lunghezza: da fuori R (la
richiesta, in JSON) e 0 (standard input; vuoto, la fine); da dentro A
(accettata: l'identificativo), 1 e 2 (le uscite), F (lo stato).  Chi sta
fuori usa messaggio() e separa() di qui.

Uso: agente.py [-]    (- e' lo standard input, per le prove)
"""

import glob
import json
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

INTESTAZIONE = struct.Struct("!cI")
# Debian mette wine64 fuori dal PATH.  Il resto dell'ambiente lo sceglie
# chi chiede, fra le variabili che valgono anche qui.
AMBIENTE = {"HOME": "/root", "LANG": "C.UTF-8",
            "PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/usr/lib/wine"}


def porta():
    for nome in glob.glob("/sys/class/virtio-ports/*/name"):
        with open(nome) as file:
            if file.read().strip() == "ordina":
                return "/dev/" + os.path.basename(os.path.dirname(nome))
    raise SystemExit("agente: nessuna porta virtio-serial 'ordina'")


def scrivi_tutto(fd, dati):
    while dati:
        dati = dati[os.write(fd, dati):]


def messaggio(tipo, dati=b""):
    return INTESTAZIONE.pack(tipo, len(dati)) + dati


def manda(fd, tipo, dati=b""):
    scrivi_tutto(fd, messaggio(tipo, dati))


def separa(ricevuto):
    """I messaggi interi in ricevuto, come (tipo, corpo), e quanto resta."""
    messaggi = []
    while len(ricevuto) >= INTESTAZIONE.size:
        tipo, lunghezza = INTESTAZIONE.unpack_from(ricevuto)
        fine = INTESTAZIONE.size + lunghezza
        if len(ricevuto) < fine:
            break
        messaggi.append((tipo, ricevuto[INTESTAZIONE.size:fine]))
        ricevuto = ricevuto[fine:]
    return messaggi, ricevuto


class RichiestaSbagliata(Exception):
    pass


def controlla(richiesta):
    """Ogni campo della richiesta c'e' ed e' del tipo giusto."""
    if not isinstance(richiesta, dict):
        raise RichiestaSbagliata("non e' un oggetto JSON")
    tipi = {"id": str, "argv": list, "cartella": str, "ambiente": dict,
            "ingresso": bool, "unite": bool}
    for campo, tipo in tipi.items():
        if not isinstance(richiesta.get(campo), tipo):
            raise RichiestaSbagliata(f"manca {campo}, o non e' {tipo.__name__}")
    argv, ambiente = richiesta["argv"], richiesta["ambiente"]
    if not argv:
        raise RichiestaSbagliata("argv e' vuoto")
    testi = argv + list(ambiente) + list(ambiente.values())
    if not all(isinstance(testo, str) and "\0" not in testo for testo in testi):
        raise RichiestaSbagliata("argv e ambiente vogliono testi senza NUL")


class Comando:
    def __init__(self, fd, richiesta):
        self.fd = fd
        self.ingresso = b""
        self.fine_ingresso = False
        self.fine = None
        ambiente = dict(richiesta["ambiente"], **AMBIENTE)
        # Un .exe eseguito dalla cartella condivisa da 9p puo' leggere zeri
        # al posto del codice: Wine ha il programma da una copia, qui, una
        # cartella per argomento, cosi' due .exe con lo stesso nome restano
        # due.
        self.copie = tempfile.mkdtemp()
        try:
            argv = [self.copia_se_programma(numero, argomento, richiesta["cartella"])
                    for numero, argomento in enumerate(richiesta["argv"])]
            self.processo = subprocess.Popen(
                argv, cwd=richiesta["cartella"], env=ambiente,
                stdin=subprocess.PIPE if richiesta["ingresso"] else subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT if richiesta["unite"] else subprocess.PIPE,
                start_new_session=True)
        except BaseException:
            shutil.rmtree(self.copie, ignore_errors=True)
            raise
        self.flussi = {self.processo.stdout.fileno(): b"1"}
        if not richiesta["unite"]:
            self.flussi[self.processo.stderr.fileno()] = b"2"
        if self.processo.stdin:
            os.set_blocking(self.processo.stdin.fileno(), False)

    def copia_se_programma(self, numero, argomento, cartella):
        programma = os.path.join(cartella, argomento)
        if not (argomento.lower().endswith(".exe") and os.path.isfile(programma)):
            return argomento
        copia = os.path.join(self.copie, str(numero), os.path.basename(argomento))
        os.mkdir(os.path.dirname(copia))
        shutil.copy(programma, copia)
        return copia

    def da_scrivere(self):
        """Lo standard input del comando, se c'e' qualcosa da dargli."""
        stdin = self.processo.stdin
        if stdin and not stdin.closed and (self.ingresso or self.fine_ingresso):
            return [stdin.fileno()]
        return []

    def ricevi_ingresso(self, dati):
        if dati:
            self.ingresso += dati
        else:
            self.fine_ingresso = True

    def scrivi_ingresso(self):
        stdin = self.processo.stdin
        try:
            if self.ingresso:
                self.ingresso = self.ingresso[os.write(stdin.fileno(), self.ingresso):]
        except BlockingIOError:
            return
        except BrokenPipeError:
            # Il comando non legge piu': il resto non serve.
            self.ingresso = b""
            self.fine_ingresso = True
        if self.fine_ingresso and not self.ingresso:
            stdin.close()

    def leggi(self, flusso):
        dati = os.read(flusso, 65536)
        if dati:
            manda(self.fd, self.flussi[flusso], dati)
        else:
            del self.flussi[flusso]

    def finito(self):
        """Vero quando lo stato e' stato mandato.  Chi lascia in sottofondo
        un processo con i flussi del comando non lo fa aspettare per sempre:
        finito il comando, si legge ancora per poco."""
        stato = self.processo.poll()
        if stato is None:
            return False
        if self.fine is None:
            self.fine = time.monotonic() + 2
        if self.flussi and time.monotonic() < self.fine:
            return False
        if stato < 0:
            stato = 128 - stato
        manda(self.fd, b"F", str(stato).encode())
        self.termina()
        return True

    def termina(self):
        if self.processo is not None:
            if self.processo.poll() is None:
                os.killpg(self.processo.pid, signal.SIGKILL)
                self.processo.wait()
            for flusso in (self.processo.stdin, self.processo.stdout,
                           self.processo.stderr):
                if flusso:
                    flusso.close()
            self.processo = None
        shutil.rmtree(self.copie, ignore_errors=True)


def rifiuta(fd, motivo):
    manda(fd, b"2", f"agente: {motivo}\n".encode())
    manda(fd, b"F", b"127")


def avvia(fd, corpo):
    """Il comando della richiesta, avviato; None se non parte, e allora chi
    chiede ha gia' la sua risposta."""
    try:
        richiesta = json.loads(corpo)
    except ValueError as errore:
        manda(fd, b"A")
        rifiuta(fd, f"richiesta non valida: non e' JSON: {errore}")
        return None
    identificativo = richiesta.get("id") if isinstance(richiesta, dict) else None
    manda(fd, b"A", identificativo.encode() if isinstance(identificativo, str) else b"")
    try:
        controlla(richiesta)
        return Comando(fd, richiesta)
    except RichiestaSbagliata as errore:
        rifiuta(fd, f"richiesta non valida: {errore}")
    # Qualunque cosa vada storta, l'agente resta: senza di lui l'ospite muore.
    except Exception as errore:  # pylint: disable=broad-except
        rifiuta(fd, str(errore))
    return None


def principale(fd):
    ricevuto = b""
    comando = None
    while True:
        flussi = list(comando.flussi) if comando else []
        scrivibili = comando.da_scrivere() if comando else []
        pronti, pronti_a_scrivere, _ = select.select([fd] + flussi, scrivibili,
                                                     [], 0.1)
        for flusso in pronti:
            if flusso != fd:
                comando.leggi(flusso)
        if pronti_a_scrivere:
            comando.scrivi_ingresso()
        if comando and comando.finito():
            comando = None
        if fd not in pronti:
            continue
        dati = os.read(fd, 65536)
        if not dati:
            # Fuori non c'e' nessuno: la prova che aspettava e' finita.
            if comando:
                comando.termina()
                comando = None
            ricevuto = b""
            if fd == 0:
                return
            time.sleep(0.1)
            continue
        messaggi, ricevuto = separa(ricevuto + dati)
        for tipo, corpo in messaggi:
            if tipo == b"0":
                if comando:
                    comando.ricevi_ingresso(corpo)
                continue
            if comando:
                comando.termina()
                comando = None
            if tipo == b"R":
                comando = avvia(fd, corpo)


if __name__ == "__main__":
    if sys.argv[1:] == ["-"]:
        principale(0)
    else:
        # L'agente e' nella cartella dell'ospite, che e' di chi l'ha avviato.
        # Da root apre solo la porta e prepara una casa in cui scrivere
        # (fontconfig di Wine vi tiene la sua cache).
        porta_aperta = os.open(porta(), os.O_RDWR)
        proprietario = os.stat(os.path.dirname(os.path.abspath(__file__)))
        AMBIENTE["HOME"] = "/tmp/casa"
        os.makedirs(AMBIENTE["HOME"], exist_ok=True)
        os.chown(AMBIENTE["HOME"], proprietario.st_uid, proprietario.st_gid)
        os.setgroups([])
        os.setgid(proprietario.st_gid)
        os.setuid(proprietario.st_uid)
        principale(porta_aperta)

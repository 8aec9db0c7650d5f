"""L'agente del sistema ospite: esegue i comandi che gli manda ospite.py,
fuori, attraverso la porta virtio-serial "ordina", e gli rimanda standard
output, standard error e lo stato di uscita.

Un comando alla volta.  Se chi l'ha chiesto se ne va (la prova e' stata
fermata), o ne arriva un altro, il comando in corso si uccide con tutto il
suo gruppo di processi.  Ogni risposta comincia con l'identificativo della
richiesta: chi chiede scarta quanto viene prima, resti di una richiesta
abbandonata.
"""

import glob
import json
import os
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time

INTESTAZIONE = struct.Struct("!cI")
# Variabili che valgono solo fuori: il prefisso di Wine dell'ospite e' il
# suo, preparato quando si e' fatta l'immagine.
SOLO_FUORI = {"HOME", "PATH", "PWD", "OLDPWD", "TMPDIR", "WINEPREFIX", "SHELL",
              "USER", "LOGNAME", "DISPLAY"}
# Debian mette wine64 fuori dal PATH.
AMBIENTE = {"HOME": "/root", "PATH": os.environ["PATH"] + ":/usr/lib/wine",
            "LANG": "C.UTF-8"}


def porta():
    for nome in glob.glob("/sys/class/virtio-ports/*/name"):
        with open(nome) as file:
            if file.read().strip() == "ordina":
                return "/dev/" + os.path.basename(os.path.dirname(nome))
    raise SystemExit("agente: nessuna porta virtio-serial 'ordina'")


def scrivi_tutto(fd, dati):
    while dati:
        dati = dati[os.write(fd, dati):]


def manda(fd, tipo, dati=b""):
    scrivi_tutto(fd, INTESTAZIONE.pack(tipo, len(dati)) + dati)


def spegni():
    os.sync()
    subprocess.run(["mount", "-o", "remount,ro", "/"], check=False)
    with open("/proc/sysrq-trigger", "w") as sysrq:
        sysrq.write("o")


class Comando:
    def __init__(self, fd, richiesta):
        self.fd = fd
        ambiente = {nome: valore for nome, valore in richiesta["ambiente"].items()
                    if nome not in SOLO_FUORI}
        ambiente.update(AMBIENTE)
        manda(fd, b"A", richiesta["id"].encode())
        # Un .exe eseguito dalla cartella condivisa da 9p puo' leggere zeri
        # al posto del codice: Wine ha il programma da una copia, qui.
        self.copie = tempfile.mkdtemp()
        try:
            argv = [self.copia_se_programma(argomento)
                    for argomento in richiesta["argv"]]
            self.processo = subprocess.Popen(
                argv, cwd=richiesta["cartella"], env=ambiente,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, start_new_session=True)
        except OSError as errore:
            manda(fd, b"2", f"agente: {errore}\n".encode())
            manda(fd, b"F", b"127")
            self.processo = None
            self.flussi = {}
            return
        self.flussi = {self.processo.stdout.fileno(): b"1",
                       self.processo.stderr.fileno(): b"2"}
        self.fine = None

    def copia_se_programma(self, argomento):
        if not (argomento.lower().endswith(".exe") and os.path.isfile(argomento)):
            return argomento
        copia = os.path.join(self.copie, os.path.basename(argomento))
        shutil.copy(argomento, copia)
        return copia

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
        if self.processo is None:
            return True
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
        if self.processo is not None and self.processo.poll() is None:
            os.killpg(self.processo.pid, signal.SIGKILL)
            self.processo.wait()
        if self.processo is not None:
            self.processo.stdout.close()
            self.processo.stderr.close()
        self.processo = None
        shutil.rmtree(self.copie, ignore_errors=True)


def principale():
    fd = os.open(porta(), os.O_RDWR)
    ricevuto = b""
    comando = None
    while True:
        flussi = list(comando.flussi) if comando else []
        pronti = select.select([fd] + flussi, [], [], 0.1)[0]
        for flusso in pronti:
            if flusso != fd:
                comando.leggi(flusso)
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
            time.sleep(0.1)
            continue
        ricevuto += dati
        while len(ricevuto) >= INTESTAZIONE.size:
            tipo, lunghezza = INTESTAZIONE.unpack_from(ricevuto)
            if len(ricevuto) < INTESTAZIONE.size + lunghezza:
                break
            corpo = ricevuto[INTESTAZIONE.size:INTESTAZIONE.size + lunghezza]
            ricevuto = ricevuto[INTESTAZIONE.size + lunghezza:]
            if comando:
                comando.termina()
                comando = None
            if tipo == b"R":
                comando = Comando(fd, json.loads(corpo))
            elif tipo == b"S":
                spegni()


if __name__ == "__main__":
    principale()

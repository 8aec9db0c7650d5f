#ifndef PAUSA_H
#define PAUSA_H

/*
 * Attende che l'utente prema un tasto, come il comando PAUSE della console
 * di Windows.  Un errore nello scrivere il suo invito finisce in
 * errore_scrittura, come quelli del dialogo.
 */
void attendi_tasto(int &errore_scrittura);

#endif

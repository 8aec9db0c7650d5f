#ifndef PAUSA_H
#define PAUSA_H

/*
 * Attende che l'utente prema un tasto, come il comando PAUSE della console
 * di Windows.
 */
void attendi_tasto();

#endif

// Owns the calling thread's COM apartment for the XML layer: initialises a
// single-threaded apartment on construction and leaves it on destruction
// when the initialisation succeeded. Every XML handle made on the thread
// must be released first. On Linux the DOM needs no set-up and this does
// nothing.
#ifndef KESTREL_XML_COM_APARTMENT_H_
#define KESTREL_XML_COM_APARTMENT_H_

class ComApartment {
 public:
  ComApartment();
  ~ComApartment();
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

  // False when the thread could not enter the apartment (for example one of
  // another kind was already set up on it).
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

#endif  // KESTREL_XML_COM_APARTMENT_H_

/*
 * Implements a singly linked list whose nodes record how each element is owned. Insertion ends in
 * append_node, which counts a shared element up, and removal in remove_node, which counts it down
 * or destroys it as the node's mode demands. Both keep tail_ as the address of the link where the
 * next node goes: head_ while the list is empty, otherwise the last node's next.
 */
#include "support/obj_list.h"

ObjList::~ObjList() { ObjList::flush(); }

void ObjList::for_each(Function function, void* argument) { function(*this, argument); }

void ObjList::print_on(std::ostream& out) const {
    print_header(out);
    for (const Node* node = head_; node; node = node->next) {
        if (node != head_) print_separator(out);
        node->element->print_on(out);
    }
    print_trailer(out);
}

bool ObjList::is_comparable() const { return true; }

int ObjList::compare(const Object& other) const {
    const auto* other_list = dynamic_cast<const ObjList*>(&other);
    if (!other_list) return count_;
    const Node* a = head_;
    const Node* b = other_list->head_;
    for (; a && b; a = a->next, b = b->next) {
        int r = a->element->compare(*b->element);
        if (r != 0) return r;
    }
    // When one list is the start of the other, the shorter sorts first: 2 elements against 3 give
    // -1.
    return count_ - other_list->count_;
}

void ObjList::print_header(std::ostream&) const {}

void ObjList::print_separator(std::ostream& out) const { out << '\n'; }

void ObjList::print_trailer(std::ostream&) const {}

void ObjList::flush() {
    while (head_) remove_node(&head_);
    count_ = 0;
    tail_ = &head_;
}

void ObjList::append_node(Object* element, uint16_t mode) {
    Node* node = new_or_die<Node>(Node{nullptr, element, mode});
    if (mode == OWN_SHARED) ++element->ref_count;
    *tail_ = node;
    tail_ = &node->next;
    ++count_;
}

void ObjList::add(Object* element, uint16_t mode) { append_node(element, mode); }

bool ObjList::add_unique(Object* element, uint16_t mode) {
    if (element->is_comparable()) {
        for (const Node* node = head_; node; node = node->next) {
            if (node->element->is_comparable() && element->compare(*node->element) == 0) return false;
        }
    }
    // Goes through the virtual add, so a derived class's override sees the element too.
    add(element, mode);
    return true;
}

// Takes the address of the link to the node, so the first node needs no special case; *link must
// not be null.
void ObjList::remove_node(Node** link) {
    Node* node = *link;
    *link = node->next;
    // Without this, removing the last node would leave tail_ pointing into freed memory.
    if (tail_ == &node->next) tail_ = link;
    --count_;
    switch (node->mode) {
        case OWN_SHARED:
            // The test keeps a count of 0 from wrapping to 65535; such an element is destroyed
            // below.
            if (node->element->ref_count > 0) --node->element->ref_count;
            if (node->element->ref_count == 0) delete node->element;
            break;
        case OWN_DELETE:
            delete node->element;
            break;
        default:
            break;
    }
    delete node;
}

void ObjList::remove_at(int index) {
    if (index < 0) return;
    Node** link = &head_;
    for (; *link && index > 0; --index) link = &(*link)->next;
    if (*link) remove_node(link);
}

void ObjList::remove(const Object* element) {
    for (Node** link = &head_; *link; link = &(*link)->next) {
        // Compares addresses and drops the first match only: an element listed twice stays listed
        // once.
        if ((*link)->element == element) {
            remove_node(link);
            return;
        }
    }
}

Object* ObjList::at(int index) const {
    const Node* node = head_;
    for (; node && index > 0; --index) node = node->next;
    return node ? node->element : nullptr;
}

int ObjList::index_of(const Object* element) const {
    int index = 0;
    for (const Node* node = head_; node; node = node->next, ++index) {
        if (node->element == element) return index;
    }
    return -1;
}

int ObjList::find(const Object& element) const {
    if (!element.is_comparable()) return -1;
    int index = 0;
    for (const Node* node = head_; node; node = node->next, ++index) {
        if (node->element->is_comparable() && element.compare(*node->element) == 0) return index;
    }
    return -1;
}

void ObjList::append_all(const ObjList& other) {
    // Appending to the list being walked would never reach its end.
    if (&other == this) return;
    for (const Node* node = other.head_; node; node = node->next) append_node(node->element, OWN_SHARED);
}

// A singly linked list of Objects; each node fixes how its element is owned.
#pragma once

#include <cstdint>

#include "support/object.h"

// Ownership of a listed element, fixed when it is added.
enum : uint16_t {
    OWN_SHARED = 0,  // counted in ref_count; destroyed by the last list to remove it
    OWN_NONE = 1,    // never destroyed by the list
    OWN_DELETE = 2,  // destroyed when its node is removed
};

class ObjList : public Object {
public:
    ObjList() = default;
    ~ObjList() override;

    void for_each(Function function, void* argument) override;
    void print_on(std::ostream& out) const override;
    bool is_comparable() const override;
    int compare(const Object& other) const override;

    virtual void print_header(std::ostream& out) const;
    virtual void print_separator(std::ostream& out) const;
    virtual void print_trailer(std::ostream& out) const;
    virtual void flush();
    virtual void add(Object* element, uint16_t mode);
    // Adds unless an equal element is listed; false (element not taken) if one is.
    virtual bool add_unique(Object* element, uint16_t mode);
    virtual void remove_at(int index);
    virtual void remove(const Object* element);
    // The element at `index`, which must be smaller than count().
    virtual Object* at(int index) const;
    virtual int index_of(const Object* element) const;
    // Index of the first element that compares equal to `element`, or -1.
    virtual int find(const Object& element) const;

    // Appends every element of `other` in shared mode, without calling add.
    void append_all(const ObjList& other);

    int count() const { return count_; }

    struct Node {
        Node* next;
        Object* element;
        uint16_t mode;
    };
    // For walking the list in order.
    const Node* first() const { return head_; }

private:
    void remove_node(Node** link);
    void append_node(Object* element, uint16_t mode);

    int count_ = 0;
    Node* head_ = nullptr;
    Node** tail_ = &head_;
};
